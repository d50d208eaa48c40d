// The Kamvo module's software operations on slot 0, each beside the crypto
// core called directly and OpenSSL (with its GOST engine) in the same run:
// C_Digest with GOST R 34.11-2012-256 over 1 MiB and SHA-512 over 1 KiB,
// C_Verify of GOST R 34.10-2012 256- and 512-bit signatures and of RSA-2048
// PKCS#1 v1.5 signatures, and the RSA arithmetic under the module (the
// core's verification, signatures with the private exponent and with the
// primes) at 2048 and 4096 bits. Compare bytes_per_second /
// items_per_second: Core_SignRsa with OpenSSL_SignRsa (no primes on either
// side), Core_SignRsaCrt with OpenSSL_SignRsaCrt (SoftHSM2's road). The
// SoftHsm_ benchmarks make the same PKCS#11 calls on SoftHSM2, the peer
// module: its digest, its verification and its signatures with the primes.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_roads.h"
#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/pkey_service.h"
#include "pkcs11-module/core/rsa_context.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/testing/fake_pcsc_test_support.h"
#include "pkcs11-module/testing/gost_peer_test_support.h"
#include "pkcs11-module/testing/rsa_test_keys.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/crypto/rsa_crt.h"
#include "pki/crypto/rsa_keys.h"
#include "pki/crypto/rsa_pkcs1.h"
#include "tests/support/softhsm.h"

namespace {

// 1 << 20 is 1,048,576 bytes. It must stay at 1024 or more, since smallInput() copies the first
// 1024 bytes of this data.
constexpr size_t kDigestInput = 1 << 20;

// The bytes are built once, on the first call, and every later call gets the same object. Callers
// that pass them to a PKCS#11 function make a copy first, because those functions take a non-const
// pointer.
const Bytes& input() {
    static const Bytes data = [] {
        Bytes bytes(kDigestInput);
        for (size_t i = 0; i < bytes.size(); ++i) {
            // The cast keeps (31 * i + 7) mod 256, so the data starts 7, 38, 69 and wraps at i =
            // 9, where 286 becomes 30. As 31 is odd, 256 successive bytes hold each value once.
            bytes[i] = static_cast<uint8_t>(i * 31 + 7);
        }
        return bytes;
    }();
    return data;
}

// Brings the module up for one benchmark and takes it down again. pcsc is a member, so it exists
// before C_Initialize runs in the constructor body and is destroyed only after C_Finalize has
// returned. PKCS#11 initialisation belongs to the whole process, so two of these must not be alive
// at once.
struct ModuleSession {
    kamvo::testing::FakePcsc pcsc;
    CK_SESSION_HANDLE session = 0;

    ModuleSession() {
        C_Initialize(nullptr);
        CK_ULONG count = 0;
        // In PKCS#11 a call with a null list asks only for the number of slots, and is the point
        // at which a module may renew its slot list. The count itself is not used: the next line
        // opens slot 0 directly.
        C_GetSlotList(CK_FALSE, nullptr, &count);
        C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    }
    // Finalising closes the session and drops its session objects, which is why the benchmarks
    // below never destroy the public keys they create.
    ~ModuleSession() { C_Finalize(nullptr); }
};

void BM_Module_DigestStreebog256(benchmark::State& state) {
    ModuleSession module;
    Bytes data = input();
    uint8_t out[32];
    for (auto _ : state) {
        // A successful C_Digest ends the operation, so every pass needs its own C_DigestInit, and
        // that call is part of the measured time.
        CK_MECHANISM mechanism{CKM_GOSTR3411_12_256, nullptr, 0};
        // The length goes in as the room in out and comes back as the bytes written, so it is set
        // afresh in each pass.
        CK_ULONG length = sizeof out;
        if (C_DigestInit(module.session, &mechanism) != CKR_OK ||
            C_Digest(module.session, data.data(), data.size(), out, &length) != CKR_OK) {
            // SkipWithError only marks the run as failed and does not leave the loop; the break
            // does that.
            state.SkipWithError("C_Digest failed");
            break;
        }
    }
    // The library divides this total by the measured time. With 1 MiB a pass, 100 passes count as
    // 104,857,600 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Module_DigestStreebog256);

void BM_Core_DigestStreebog256(benchmark::State& state) {
    const Bytes& data = input();
    // The handle is made once outside the timed loop and used again: init at the head of each pass
    // starts a new digest on it, so only init, update and final are measured.
    auto handle = kamvo::makeDigest();
    const uint8_t start[32] = {};
    uint8_t out[64];
    for (auto _ : state) {
        uint32_t length = 0;
        handle->init(kamvo::kHashGost3411_2012, kamvo::kGost3411_2012_256, start, 32);
        handle->update(std::span<const uint8_t>(data));
        handle->final(out, &length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Core_DigestStreebog256);

void BM_Engine_DigestStreebog256(benchmark::State& state) {
    const Bytes& data = input();
    for (auto _ : state) {
        // DoNotOptimize makes the result count as used, so the compiler cannot drop the call whose
        // value nothing reads.
        benchmark::DoNotOptimize(gostpeer::digest(NID_id_GostR3411_2012_256, data));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Engine_DigestStreebog256);

// An engine key of the size, its signature over a digest, and the forms the
// three sides take them in.
struct SignedDigest {
    // Holds the private key too. The engine's benchmark verifies with this object directly, while
    // the module and the core get the public point from value.
    kamvo::testing::Pkey key;
    Bytes value;      // X ‖ Y little-endian, CKA_VALUE
    Bytes paramSet;   // DER OID
    Bytes digest;     // as the engine's hash leaves it
    Bytes signature;  // s ‖ r
};

// Makes the fixtures of both sizes on the first call, whichever size is asked for, and keeps them
// until the program ends, so the returned reference stays valid. The callers fetch them before
// their timed loops, so key generation is not measured.
const SignedDigest& signedDigest(bool is512) {
    static const auto make = [](bool large) {
        SignedDigest made;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(
            large ? NID_id_GostR3410_2012_512 : NID_id_GostR3410_2012_256, gostpeer::engine());
        EVP_PKEY* raw = nullptr;
        EVP_PKEY_keygen_init(ctx);
        // The parameter set has to be chosen between keygen_init and keygen. It must name the same
        // curve as the OID put in paramSet below, or the module would check the signature on
        // another curve than the one it was made on.
        EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A");
        EVP_PKEY_keygen(ctx, &raw);
        EVP_PKEY_CTX_free(ctx);
        // key owns the pair from here on. raw stays in use below as a borrowed pointer and must
        // not be freed.
        made.key.reset(raw);
        // The bytes in one coordinate or one half of the signature: 32 for 256 bits, 64 for 512.
        const size_t part = large ? 64 : 32;
        const auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(raw));
        BIGNUM* x = BN_new();
        BIGNUM* y = BN_new();
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y,
                                        nullptr);
        // Both coordinates need the full width of part, leading zeros included, because the core's
        // benchmark finds Y by cutting value in half.
        Bytes xBytes = kamvo::testing::bigEndianBytes(x, part);
        Bytes yBytes = kamvo::testing::bigEndianBytes(y, part);
        BN_free(x);
        BN_free(y);
        // Each coordinate is reversed on its own, which turns it little-endian and leaves X ahead
        // of Y. Reversing the joined bytes instead would put Y first. For 256 bits X fills bytes 0
        // to 31 of value and Y bytes 32 to 63.
        std::reverse(xBytes.begin(), xBytes.end());
        std::reverse(yBytes.begin(), yBytes.end());
        made.value = xBytes;
        made.value.insert(made.value.end(), yBytes.begin(), yBytes.end());
        // The engine's "A" sets.
        made.paramSet = large ? oid::Der(oid::kGost3410_12_512ParamSetA).bytes()
                              : oid::Der(oid::kGost3410_2001CryptoProAParamSet).bytes();
        // The message is 100 bytes of 0x42. Its digest is 32 or 64 bytes long, the same as part.
        made.digest = gostpeer::digest(
            large ? NID_id_GostR3411_2012_512 : NID_id_GostR3411_2012_256, Bytes(100, 0x42));
        ctx = EVP_PKEY_CTX_new(raw, gostpeer::engine());
        // Two halves of part bytes: 64 for the small key, 128 for the large one. EVP_PKEY_sign
        // reads length as the room available and writes back the size used.
        made.signature.resize(2 * part);
        size_t length = made.signature.size();
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_sign(ctx, made.signature.data(), &length, made.digest.data(), made.digest.size());
        EVP_PKEY_CTX_free(ctx);
        return made;
    };
    static const SignedDigest small = make(false);
    static const SignedDigest large = make(true);
    return is512 ? large : small;
}

void BM_Module_VerifyGost(benchmark::State& state) {
    // The argument given at registration picks the size; a value other than 512 means the 256-bit
    // key.
    const bool is512 = state.range(0) == 512;
    const SignedDigest& signed_ = signedDigest(is512);
    ModuleSession module;
    // The template below holds only pointers, so these locals must live until C_CreateObject
    // returns. value and params are copies because the attribute's pointer is not const.
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = is512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410;
    Bytes value = signed_.value;
    Bytes params = signed_.paramSet;
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_VALUE, value.data(), value.size()},
        {is512 ? CKA_GOSTR3410_512_PARAMS : CKA_GOSTR3410_PARAMS, params.data(), params.size()}};
    CK_OBJECT_HANDLE key = 0;
    // The key object is made once, before the loop, so its cost stays out of the figures. The 4
    // must match the number of rows in templ.
    if (C_CreateObject(module.session, templ, 4, &key) != CKR_OK) {
        state.SkipWithError("the public key object was refused");
        return;
    }
    // The module takes the digest and the signature just as the engine left them. Compare
    // BM_Core_VerifyGost, which has to rearrange both.
    Bytes digest = signed_.digest;
    Bytes signature = signed_.signature;
    CK_MECHANISM mechanism{is512 ? CKM_GOSTR3410_512 : CKM_GOSTR3410, nullptr, 0};
    for (auto _ : state) {
        // C_Verify ends the operation whatever its outcome, so each pass begins with C_VerifyInit
        // again.
        if (C_VerifyInit(module.session, &mechanism, key) != CKR_OK ||
            C_Verify(module.session, digest.data(), digest.size(), signature.data(),
                     signature.size()) != CKR_OK) {
            state.SkipWithError("C_Verify failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Module_VerifyGost)->Arg(256)->Arg(512);

void BM_Core_VerifyGost(benchmark::State& state) {
    const bool is512 = state.range(0) == 512;
    const SignedDigest& signed_ = signedDigest(is512);
    const size_t part = signed_.value.size() / 2;
    // The core takes the coordinates in the opposite byte order, so each half is reversed in place
    // and X stays first. With part = 32, key[0] comes from value[31] and key[32] from value[63].
    Bytes key(signed_.value.size());
    std::reverse_copy(signed_.value.begin(), signed_.value.begin() + static_cast<long>(part),
                      key.begin());
    std::reverse_copy(signed_.value.begin() + static_cast<long>(part), signed_.value.end(),
                      key.begin() + static_cast<long>(part));
    // The digest is reversed as one number, so its last byte comes first.
    Bytes hash(signed_.digest.rbegin(), signed_.digest.rend());
    // Here the halves change places but their bytes keep their order: s ‖ r becomes r ‖ s. For 256
    // bits, bytes 32 to 63 go in front of bytes 0 to 31.
    Bytes signature(signed_.signature.begin() + static_cast<long>(part), signed_.signature.end());
    signature.insert(signature.end(), signed_.signature.begin(),
                     signed_.signature.begin() + static_cast<long>(part));
    // The handle is made and given its parameters once, so the loop measures the verification
    // alone. The rearranging above is likewise not counted.
    auto handle = kamvo::makePublicKeyCheck();
    handle->setParams(is512 ? kamvo::kPkeyGost512 : kamvo::kPkeyGost256, is512 ? 25 : 19);
    const auto size = static_cast<uint32_t>(part);
    for (auto _ : state) {
        // The two spans look into the one key buffer, X and then Y, and copy nothing; key must
        // outlive the loop.
        if (handle->verify({std::span(key.data(), size), std::span(key.data() + part, size)}, hash,
                           signature) != kamvo::kStatusOk) {
            state.SkipWithError("the core refused the signature");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Core_VerifyGost)->Arg(256)->Arg(512);

void BM_Engine_VerifyGost(benchmark::State& state) {
    const SignedDigest& signed_ = signedDigest(state.range(0) == 512);
    for (auto _ : state) {
        // A context is made and freed in every pass and is part of the time, while the key is
        // shared. EVP_PKEY_verify gives 0 for a wrong signature and may give a negative value for
        // an error, so only 1 counts as success.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(signed_.key.get(), gostpeer::engine());
        const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                        EVP_PKEY_verify(ctx, signed_.signature.data(), signed_.signature.size(),
                                        signed_.digest.data(), signed_.digest.size()) == 1;
        // Freed before ok is looked at, so the break on failure leaves no context behind.
        EVP_PKEY_CTX_free(ctx);
        if (!ok) {
            state.SkipWithError("the engine refused the signature");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Engine_VerifyGost)->Arg(256)->Arg(512);

// ---- SHA-512 of 1 KiB: one whole digest (init, data, final) a call ----

const Bytes& smallInput() {
    // A copy of the first 1024 bytes of input(), made once.
    static const Bytes data(input().begin(), input().begin() + 1024);
    return data;
}

// SHA-512 works on 128-byte blocks, so 1 KiB is 8 blocks and a ninth for the padding. With so
// little hashing, the fixed cost of the two PKCS#11 calls weighs far more than in the 1 MiB runs.
void BM_Module_DigestSha512_1KiB(benchmark::State& state) {
    ModuleSession module;
    Bytes data = smallInput();
    uint8_t out[64];
    for (auto _ : state) {
        CK_MECHANISM mechanism{CKM_SHA512, nullptr, 0};
        CK_ULONG length = sizeof out;
        if (C_DigestInit(module.session, &mechanism) != CKR_OK ||
            C_Digest(module.session, data.data(), data.size(), out, &length) != CKR_OK) {
            state.SkipWithError("C_Digest failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Module_DigestSha512_1KiB);

void BM_OpenSSL_DigestSha512_1KiB(benchmark::State& state) {
    const Bytes& data = smallInput();
    uint8_t out[64];
    for (auto _ : state) {
        unsigned length = 0;
        // EVP_Digest sets up, feeds and finishes a digest in one call, which matches the
        // C_DigestInit and C_Digest pair of the module's benchmark.
        EVP_Digest(data.data(), data.size(), out, &length, EVP_sha512(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_OpenSSL_DigestSha512_1KiB);

// SoftHSM2 loaded beside the module (its own symbols, through its function
// list), on a token of its own, logged in as the user; null when it is not
// installed.
class SoftHsmModule {
public:
    // The load is tried once and its outcome kept, null included, so later benchmarks do not try
    // again. A loaded module lives until the program ends.
    static SoftHsmModule* instance() {
        static const std::unique_ptr<SoftHsmModule> module = [] {
            // The constructor is private, so std::make_unique could not reach it.
            auto made = std::unique_ptr<SoftHsmModule>(new SoftHsmModule);
            // A constructor cannot return a failure, so a session of 0 stands for one. In that
            // case made is destroyed here, and its destructor undoes the steps that had succeeded.
            return made->session_ != 0 ? std::move(made) : nullptr;
        }();
        return module.get();
    }
    // C_Finalize has to come before dlclose, because its code lies in the library being closed.
    // The two null checks let this run on an object whose constructor stopped half way.
    ~SoftHsmModule() {
        if (functions_ != nullptr) {
            functions_->C_Finalize(nullptr);
        }
        if (library_ != nullptr) {
            dlclose(library_);
        }
    }
    // Dereferences functions_ unchecked. That holds for an object obtained from instance(), which
    // gives one out only after every step of the constructor has succeeded.
    CK_FUNCTION_LIST& functions() const { return *functions_; }
    CK_SESSION_HANDLE session() const { return session_; }

private:
    // Goes step by step and returns at the first failure, leaving session_ at 0.
    SoftHsmModule() {
        if (testsupport::SoftHsm::instance({"kamvobench"}) == nullptr) {
            return;
        }
        // RTLD_LOCAL keeps the library's C_ functions out of the global symbol scope, where the
        // Kamvo module's functions have the same names. RTLD_NOW resolves its symbols at once, so
        // a missing one shows here and not inside a timed loop.
        library_ = dlopen(testsupport::SoftHsm::kModuleFile, RTLD_NOW | RTLD_LOCAL);
        const auto list =
            library_ == nullptr
                ? nullptr
                : reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_, "C_GetFunctionList"));
        if (list == nullptr || list(&functions_) != CKR_OK ||
            functions_->C_Initialize(nullptr) != CKR_OK) {
            // Cleared so that the destructor does not finalise a library that was never
            // initialised. library_ stays set and is still closed.
            functions_ = nullptr;
            return;
        }
        // Slot 0 holds the token SoftHsm made first.
        CK_SESSION_HANDLE opened = 0;
        Bytes pin = testsupport::bytesOf(testsupport::SoftHsm::kUserPin);
        if (functions_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &opened) != CKR_OK ||
            functions_->C_Login(opened, CKU_USER, pin.data(), pin.size()) != CKR_OK) {
            // functions_ remains set here, so the destructor's C_Finalize also closes a session
            // that was opened but could not log in.
            return;
        }
        // Set last, so a nonzero value means that loading, initialising, opening and login all
        // succeeded.
        session_ = opened;
    }

    void* library_ = nullptr;
    CK_FUNCTION_LIST* functions_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
};

void BM_SoftHsm_DigestSha512_1KiB(benchmark::State& state) {
    // The first benchmark to ask pays for loading and login, but before its timed loop starts.
    SoftHsmModule* hsm = SoftHsmModule::instance();
    if (hsm == nullptr) {
        state.SkipWithError("SoftHSM2 is not installed");
        return;
    }
    CK_FUNCTION_LIST& f = hsm->functions();
    Bytes data = smallInput();
    uint8_t out[64];
    for (auto _ : state) {
        CK_MECHANISM mechanism{CKM_SHA512, nullptr, 0};
        CK_ULONG length = sizeof out;
        if (f.C_DigestInit(hsm->session(), &mechanism) != CKR_OK ||
            f.C_Digest(hsm->session(), data.data(), data.size(), out, &length) != CKR_OK) {
            state.SkipWithError("C_Digest failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SoftHsm_DigestSha512_1KiB);

// ---- RSA: an OpenSSL key of the size with e = 65537, a SHA-256 digest and
// OpenSSL's signature over it ----

struct RsaSigned {
    // A reference, so the test key must outlive this object. The members below are initialised in
    // the order of declaration and the signature reads both key and digest, so it has to stay
    // after them.
    const kamvo::rsapeer::RsaTestKey& key;
    Bytes digest = [] {
        Bytes made(32);
        const Bytes text(100, 0x42);
        // The null in place of a length pointer is allowed: SHA-256 gives 32 bytes, the size made
        // already has.
        EVP_Digest(text.data(), text.size(), made.data(), nullptr, EVP_sha256(), nullptr);
        return made;
    }();
    Bytes signature = kamvo::rsapeer::opensslSign(key, EVP_sha256(), digest);
    // 65537 as big-endian bytes: 1 * 65536 + 0 * 256 + 1. It must agree with the exponent passed
    // to rsaTestKey below.
    Bytes exponent = {0x01, 0x00, 0x01};
};

// Both keys and their signatures are made on the first call and kept to the end of the program. A
// size other than 4096 gets the 2048-bit one.
const RsaSigned& rsaSigned(uint32_t bits) {
    static const RsaSigned rsa2048{kamvo::rsapeer::rsaTestKey(2048, 65537)};
    static const RsaSigned rsa4096{kamvo::rsapeer::rsaTestKey(4096, 65537)};
    return bits == 4096 ? rsa4096 : rsa2048;
}

// C_VerifyInit and C_Verify with CKM_RSA_PKCS over the digest; the module
// offers RSA verification up to 2048 bits.
void BM_Module_VerifyRsa(benchmark::State& state) {
    const RsaSigned& rsa = rsaSigned(static_cast<uint32_t>(state.range(0)));
    ModuleSession module;
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    Bytes modulus = rsa.key.modulus;
    Bytes exponent = rsa.exponent;
    // This module is given the modulus as CKA_VALUE, whereas softHsmRsaKey passes it to SoftHSM2
    // as CKA_MODULUS. The template points into the locals above, which must live through
    // C_CreateObject.
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_VALUE, modulus.data(), modulus.size()},
                            {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
    CK_OBJECT_HANDLE key = 0;
    if (C_CreateObject(module.session, templ, 4, &key) != CKR_OK) {
        state.SkipWithError("the public key object was refused");
        return;
    }
    // The bare 32 bytes of the digest, without a DigestInfo around them.
    Bytes digest = rsa.digest;
    Bytes signature = rsa.signature;
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    for (auto _ : state) {
        if (C_VerifyInit(module.session, &mechanism, key) != CKR_OK ||
            C_Verify(module.session, digest.data(), digest.size(), signature.data(),
                     signature.size()) != CKR_OK) {
            state.SkipWithError("C_Verify failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Module_VerifyRsa)->Arg(2048);

// The core's key made and the signature checked, as the module does per
// C_Verify.
void BM_Core_VerifyRsa(benchmark::State& state) {
    const auto bits = static_cast<uint32_t>(state.range(0));
    const RsaSigned& rsa = rsaSigned(bits);
    for (auto _ : state) {
        // The context is made inside the loop, so its set-up counts in every pass. ok() is tested
        // first, and the short circuit keeps value() from being called on a failed result.
        auto made = kamvo::RsaContext::make(bits, 65537, {}, rsa.key.modulus);
        if (!made.ok() || made.value()->verify(kamvo::kRsaHashSha256, rsa.digest, rsa.signature) !=
                              kamvo::kStatusOk) {
            state.SkipWithError("the core refused the signature");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Core_VerifyRsa)->Arg(2048)->Arg(4096);

// A context a verification, on the key that keeps its Montgomery numbers.
void BM_OpenSSL_VerifyRsa(benchmark::State& state) {
    const RsaSigned& rsa = rsaSigned(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa.key.key.get(), nullptr);
        // The padding and the digest type can be set only after verify_init. Naming SHA-256 makes
        // OpenSSL expect the DigestInfo around the digest, so the bare 32 bytes are passed.
        const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                        EVP_PKEY_verify(ctx, rsa.signature.data(), rsa.signature.size(),
                                        rsa.digest.data(), rsa.digest.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) {
            state.SkipWithError("OpenSSL refused the signature");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSL_VerifyRsa)->Arg(2048)->Arg(4096);

// Signatures with the modulus and the private exponent, the numbers our
// keys keep.
void BM_Core_SignRsa(benchmark::State& state) {
    const RsaSigned& rsa = rsaSigned(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        // PKCS#1 v1.5 padding has no random part, so the same key and digest give the same bytes
        // every time. The result can therefore be compared with OpenSSL's signature outright,
        // after the check that there is one.
        const auto signature = icrypto::pkcs1v15Sign(rsa.key.modulus, rsa.key.privateExponent,
                                                     icrypto::Pkcs1Digest::sha256, rsa.digest);
        if (!signature || *signature != rsa.signature) {
            state.SkipWithError("the signature differs from OpenSSL's");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Core_SignRsa)->Arg(2048)->Arg(4096);

// The same with the key's primes, the key made once as OpenSSL's is.
void BM_Core_SignRsaCrt(benchmark::State& state) {
    const RsaSigned& rsa = rsaSigned(static_cast<uint32_t>(state.range(0)));
    // The values are given by position: n, e, p, q, d mod (p - 1), d mod (q - 1) and the inverse
    // of q mod p. Exchanging the primes without the last three would break the recombination.
    // Building the key here keeps that cost out of the loop.
    const icrypto::RsaCrtKey key({rsa.key.modulus, rsa.exponent, rsa.key.prime1, rsa.key.prime2,
                                  rsa.key.exponent1, rsa.key.exponent2, rsa.key.coefficient});
    for (auto _ : state) {
        const auto signature = icrypto::pkcs1v15Sign(key, icrypto::Pkcs1Digest::sha256, rsa.digest);
        if (!signature || *signature != rsa.signature) {
            state.SkipWithError("the signature differs from OpenSSL's");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Core_SignRsaCrt)->Arg(2048)->Arg(4096);
// The variable exists for the call that initialises it: it runs before main and so registers its
// benchmarks in time for BENCHMARK_MAIN. The sizes repeat the Args of the line above.
const bool kSignRsaCrtRoads = benchroads::registerNarrowerRoads(
    "BM_Core_SignRsaCrt", BM_Core_SignRsaCrt, icrypto::MontgomeryCrt::road, {2048, 4096});

// OpenSSL on a key of the same numbers (n, e, d; no primes, so no CRT).
kamvo::rsapeer::PkeyCtx signContext(const RsaSigned& rsa, bool withPrimes,
                                    std::shared_ptr<EVP_PKEY>& holder) {
    // holder hands the caller the key that the context uses: the shared test key with its primes,
    // or the one built below, which replaces it.
    holder = rsa.key.key;
    if (!withPrimes) {
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        BIGNUM* n =
            BN_bin2bn(rsa.key.modulus.data(), static_cast<int>(rsa.key.modulus.size()), nullptr);
        BIGNUM* e = BN_bin2bn(rsa.exponent.data(), static_cast<int>(rsa.exponent.size()), nullptr);
        BIGNUM* d = BN_bin2bn(rsa.key.privateExponent.data(),
                              static_cast<int>(rsa.key.privateExponent.size()), nullptr);
        // The builder keeps pointers to n, e and d until OSSL_PARAM_BLD_to_param copies their
        // values, so the three numbers may be freed only after that call.
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* made = nullptr;
        EVP_PKEY_fromdata_init(fromData);
        EVP_PKEY_fromdata(fromData, &made, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(fromData);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
        BN_free(n);
        BN_free(e);
        // Wipes the private exponent's memory before releasing it; n and e are public and need
        // only BN_free.
        BN_clear_free(d);
        // Gives up the share in the test key and takes ownership of the new one, with the deleter
        // that releases an EVP_PKEY.
        holder.reset(made, kamvo::rsapeer::PkeyFree{});
    }
    kamvo::rsapeer::PkeyCtx ctx(EVP_PKEY_CTX_new(holder.get(), nullptr));
    // Initialisation comes first, since the padding and the digest type are settings of the
    // signing operation. The context can then sign any number of times, so signWithOpenSsl needs
    // only one.
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    return ctx;
}

// The common body of the two OpenSSL signing benchmarks. The context is prepared before the loop,
// so each pass is a single EVP_PKEY_sign.
void signWithOpenSsl(benchmark::State& state, bool withPrimes) {
    const RsaSigned& rsa = rsaSigned(static_cast<uint32_t>(state.range(0)));
    std::shared_ptr<EVP_PKEY> key;
    kamvo::rsapeer::PkeyCtx ctx = signContext(rsa, withPrimes, key);
    Bytes signature(rsa.signature.size());
    for (auto _ : state) {
        // Reset in each pass, because EVP_PKEY_sign reads it as the room in the buffer and
        // overwrites it with the signature's length.
        size_t length = signature.size();
        if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, rsa.digest.data(),
                          rsa.digest.size()) != 1 ||
            signature != rsa.signature) {
            state.SkipWithError("OpenSSL did not sign");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Without the primes OpenSSL must raise to the full private exponent modulo n, instead of doing
// two exponentiations at half the size.
void BM_OpenSSL_SignRsa(benchmark::State& state) {
    signWithOpenSsl(state, false);
}
BENCHMARK(BM_OpenSSL_SignRsa)->Arg(2048)->Arg(4096);

// With the primes (CRT), as SoftHSM2 signs: for reference.
void BM_OpenSSL_SignRsaCrt(benchmark::State& state) {
    signWithOpenSsl(state, true);
}
BENCHMARK(BM_OpenSSL_SignRsaCrt)->Arg(2048)->Arg(4096);

// SoftHSM2's CKM_RSA_PKCS takes the DigestInfo, which our module builds
// from the bare digest.
Bytes sha256DigestInfo(const Bytes& digest) {
    // These 19 bytes go ahead of a 32-byte SHA-256 digest and make 51 in all. They fit that digest
    // alone; another hash needs a different prefix.
    Bytes info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

// The key's numbers as session objects of SoftHSM2: the public key alone,
// or the private key with its primes.
CK_OBJECT_HANDLE softHsmRsaKey(SoftHsmModule& hsm, const RsaSigned& rsa, bool isPrivate) {
    CK_OBJECT_CLASS cls = isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    // Copies again, for the non-const attribute pointers. They stand at function scope, outside
    // the if below, so that the pointers in templ still hold when C_CreateObject reads them.
    Bytes modulus = rsa.key.modulus;
    Bytes exponent = rsa.exponent;
    Bytes d = rsa.key.privateExponent;
    Bytes p = rsa.key.prime1;
    Bytes q = rsa.key.prime2;
    Bytes dp = rsa.key.exponent1;
    Bytes dq = rsa.key.exponent2;
    Bytes qInverse = rsa.key.coefficient;
    // CKA_TOKEN false makes this a session object, which is not stored on the token. The six rows
    // serve both kinds of key, and only the permitted use differs: signing for the private one,
    // verifying for the public one.
    std::vector<CK_ATTRIBUTE> templ = {{CKA_CLASS, &cls, sizeof cls},
                                       {CKA_KEY_TYPE, &type, sizeof type},
                                       {CKA_TOKEN, &no, sizeof no},
                                       {isPrivate ? CKA_SIGN : CKA_VERIFY, &yes, sizeof yes},
                                       {CKA_MODULUS, modulus.data(), modulus.size()},
                                       {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
    if (isPrivate) {
        // The private key has twelve attributes in place of six. The last five let SoftHSM2 sign
        // with the CRT.
        templ.insert(templ.end(), {{CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                                   {CKA_PRIME_1, p.data(), p.size()},
                                   {CKA_PRIME_2, q.data(), q.size()},
                                   {CKA_EXPONENT_1, dp.data(), dp.size()},
                                   {CKA_EXPONENT_2, dq.data(), dq.size()},
                                   {CKA_COEFFICIENT, qInverse.data(), qInverse.size()}});
    }
    CK_OBJECT_HANDLE key = 0;
    // A refusal becomes CK_INVALID_HANDLE, the value SoftHsmRsaKey tests for.
    return hsm.functions().C_CreateObject(hsm.session(), templ.data(), templ.size(), &key) == CKR_OK
               ? key
               : CK_INVALID_HANDLE;
}

// The key as a SoftHSM2 session object for one benchmark, destroyed after
// it; the benchmark is skipped when there is none.
class SoftHsmRsaKey {
public:
    // The initialisers run in the order in which the fields are declared, and key_ needs hsm_ and
    // rsa_ while digestInfo_ needs rsa_, so that order must be kept. softHsmRsaKey is not called
    // when there is no module, which keeps the null pointer from being dereferenced.
    SoftHsmRsaKey(benchmark::State& state, bool isPrivate)
        : hsm_(SoftHsmModule::instance()),
          rsa_(rsaSigned(static_cast<uint32_t>(state.range(0)))),
          key_(hsm_ == nullptr ? CK_INVALID_HANDLE : softHsmRsaKey(*hsm_, rsa_, isPrivate)),
          digestInfo_(sha256DigestInfo(rsa_.digest)) {
        // One test covers both a missing module and a refused key. It marks the run as skipped but
        // cannot end the benchmark, so the caller has to ask ready() and return.
        if (key_ == CK_INVALID_HANDLE) {
            state.SkipWithError("SoftHSM2 is not installed or refused the key");
        }
    }
    ~SoftHsmRsaKey() {
        // Without a valid key hsm_ may be null, so the check guards the pointer as well as the
        // handle.
        if (key_ != CK_INVALID_HANDLE) {
            hsm_->functions().C_DestroyObject(hsm_->session(), key_);
        }
    }
    // A copy would hold the same handle, and the second destructor would destroy an object that is
    // already gone.
    SoftHsmRsaKey(const SoftHsmRsaKey&) = delete;
    SoftHsmRsaKey& operator=(const SoftHsmRsaKey&) = delete;

    bool ready() const { return key_ != CK_INVALID_HANDLE; }
    // This and session() go through hsm_ unchecked, so they may be called only once ready() has
    // returned true.
    CK_FUNCTION_LIST& functions() const { return hsm_->functions(); }
    CK_SESSION_HANDLE session() const { return hsm_->session(); }
    CK_OBJECT_HANDLE key() const { return key_; }
    const RsaSigned& rsa() const { return rsa_; }
    // Not const, because C_Verify and C_Sign take a non-const data pointer; this saves the callers
    // a copy.
    Bytes& digestInfo() { return digestInfo_; }

private:
    SoftHsmModule* hsm_;
    const RsaSigned& rsa_;
    CK_OBJECT_HANDLE key_;
    Bytes digestInfo_;
};

void BM_SoftHsm_VerifyRsa(benchmark::State& state) {
    SoftHsmRsaKey hsm(state, false);
    if (!hsm.ready()) {
        return;
    }
    CK_FUNCTION_LIST& f = hsm.functions();
    Bytes& info = hsm.digestInfo();
    Bytes signature = hsm.rsa().signature;
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    for (auto _ : state) {
        // The data is the 51-byte DigestInfo, since with CKM_RSA_PKCS SoftHSM2 adds only the
        // padding.
        if (f.C_VerifyInit(hsm.session(), &mechanism, hsm.key()) != CKR_OK ||
            f.C_Verify(hsm.session(), info.data(), info.size(), signature.data(),
                       signature.size()) != CKR_OK) {
            state.SkipWithError("C_Verify failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SoftHsm_VerifyRsa)->Arg(2048)->Arg(4096);

void BM_SoftHsm_SignRsaCrt(benchmark::State& state) {
    SoftHsmRsaKey hsm(state, true);
    if (!hsm.ready()) {
        return;
    }
    CK_FUNCTION_LIST& f = hsm.functions();
    Bytes& info = hsm.digestInfo();
    // As long as the modulus: 256 bytes for the 2048-bit key, 512 for the 4096-bit one.
    Bytes signature(hsm.rsa().signature.size());
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    for (auto _ : state) {
        CK_ULONG length = signature.size();
        // Each signature must equal OpenSSL's byte for byte, so a wrong DigestInfo or a wrongly
        // passed prime fails the run and yields no misleading figure.
        if (f.C_SignInit(hsm.session(), &mechanism, hsm.key()) != CKR_OK ||
            f.C_Sign(hsm.session(), info.data(), info.size(), signature.data(), &length) !=
                CKR_OK ||
            signature != hsm.rsa().signature) {
            state.SkipWithError("C_Sign failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SoftHsm_SignRsaCrt)->Arg(2048)->Arg(4096);

}  // namespace
// Expands to main, which has to stand outside the unnamed namespace for the linker to find it.
BENCHMARK_MAIN();
