// The Kamvo PKCS#11 module's entry points beside the crypto core called
// directly and beside OpenSSL's GOST engine, on the same 1 MiB in one run:
// BM_Module_<Operation> through C_EncryptInit and C_Encrypt,
// BM_Core_<Operation> through the cipher service, BM_Engine_<Operation>
// through the engine (compare bytes_per_second). Secret keys are made by the
// module from a password, which needs a token: the module runs with a
// simulated Kamvo token behind an in-process PC/SC.

#include "pki/crypto/gost_engine_peer.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <span>
#include <string>

#include "bench/bench_data.h"
#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/testing/fake_pcsc_test_support.h"
#include "pkcs11-module/testing/openssl_pbkdf2_test_support.h"
#include "tests/cards/kamvo_card.h"

namespace {

using benchdata::randomBytes;

// Built on the first call and kept until exit, so every side encrypts the same 1,048,576 bytes.
// The encrypt helpers first call it while sizing their output buffer, before the timed loop, so
// filling it is not measured.
const Bytes& data() {
    static const Bytes bytes = randomBytes(1 << 20, 11);
    return bytes;
}

// Sixteen bytes, of which each run takes only a prefix: 8 for Kuznyechik and 4 for Magma, half of
// the cipher's block, as GOST counter mode wants.
const Bytes& iv() {
    static const Bytes bytes = randomBytes(16, 12);
    return bytes;
}

constexpr char kPassword[] = "bench password";
constexpr char kSalt[] = "bench salt";

// The module with one token and a session holding a Kuznyechik and a Magma
// key, both from PBKDF2 (so their bytes are known to the other two sides)
// and without a data limit.
struct ModuleKeys {
    // Declared before pcsc, which is given its address: members are destroyed in reverse order, so
    // the reader goes before the card.
    cards::KamvoCard card;
    kamvo::testing::FakePcsc pcsc;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE kuznyechik = 0;
    CK_OBJECT_HANDLE magma = 0;

    ModuleKeys() {
        pcsc.addReader("Kamvo Reader 00 00", &card);
        C_Initialize(nullptr);
        CK_SLOT_ID slots[4];
        // In: the room in slots; out: the number of slots found. CK_TRUE asks only for slots with
        // a token present, so the reader has to be added before this.
        CK_ULONG count = 4;
        C_GetSlotList(CK_TRUE, slots, &count);
        C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        kuznyechik = passwordKey(CKK_KUZNYECHIK);
        magma = passwordKey(CKK_KAMVO_MAGMA);
    }
    // Runs before the members are destroyed, so the module shuts down while the simulated reader
    // and card still exist.
    ~ModuleKeys() { C_Finalize(nullptr); }

    CK_OBJECT_HANDLE passwordKey(CK_KEY_TYPE keyType) {
        static const std::string password = kPassword;
        static const std::string salt = kSalt;
        // The iteration count, 2, has to equal the one in keyBytes(), or the module would encrypt
        // under another key than the other two sides.
        CK_KAMVO_PBKD2_PARAMS parameters = kamvo::testing::pbkdf2Parameters(password, salt, 2);
        CK_MECHANISM mechanism{CKM_PKCS5_PBKD2, &parameters, sizeof parameters};
        CK_BBOOL reset = CK_TRUE;
        CK_ATTRIBUTE templ[] = {{CKA_KEY_TYPE, &keyType, sizeof keyType},
                                {CKA_HAS_RESET, &reset, 1}};
        CK_OBJECT_HANDLE key = 0;
        C_GenerateKey(session, &mechanism, templ, 2, &key);
        return key;
    }
};

// The first call starts the module and derives both keys. The BM_Module functions make it while
// passing their arguments, so that cost stays outside the timing, and later runs reuse the
// session.
ModuleKeys& module() {
    static ModuleKeys keys;
    return keys;
}

// The key bytes the module derived: PBKDF2 with HMAC-Streebog-256, two
// iterations, one block.
const Bytes& keyBytes() {
    // One value serves both ciphers: each takes a 256-bit key, and password, salt and iteration
    // count are the same for both.
    static const Bytes bytes = [] {
        return kamvo::testing::opensslPbkdf2(NID_id_GostR3411_2012_256, kPassword, kSalt, 2, 32);
    }();
    return bytes;
}

// Call it after the loop, when the iteration count is final: 500 passes give 524,288,000 bytes.
void setThroughput(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data().size()));
}

void moduleEncrypt(benchmark::State& state, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key,
                   size_t ivLength) {
    ModuleKeys& keys = module();
    Bytes out(data().size());
    // A copy because a mechanism's parameter pointer is not const.
    Bytes ivCopy(iv().begin(), iv().begin() + static_cast<long>(ivLength));
    CK_MECHANISM mechanism{type, ivCopy.data(), ivCopy.size()};
    for (auto _ : state) {
        // Set again on each pass: C_Encrypt reads it as the room in out and overwrites it with the
        // length written.
        CK_ULONG length = out.size();
        // A successful C_Encrypt ends the operation, so each pass needs its own C_EncryptInit, and
        // its cost is part of the result.
        if (C_EncryptInit(keys.session, &mechanism, key) != CKR_OK ||
            C_Encrypt(keys.session, const_cast<CK_BYTE_PTR>(data().data()), data().size(),
                      out.data(), &length) != CKR_OK) {
            state.SkipWithError("C_Encrypt");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    setThroughput(state);
}

void coreEncrypt(benchmark::State& state, uint32_t cipher, uint8_t keyType, size_t ivLength) {
    const kamvo::CryptoHandle key =
        kamvo::keyRegistry().add({keyType, std::span(keyBytes().data(), 32)}).value();
    // Puts this key on the same terms as the module's keys, which have no data limit.
    kamvo::keyRegistry().disableCounter(key);
    auto handle = kamvo::makeCipher();
    Bytes out(data().size());
    for (auto _ : state) {
        // Starts at 0 and says nothing of the room in out, which is why out is sized to the input
        // beforehand.
        size_t length = 0;
        if (handle->init({cipher,
                          0,
                          kamvo::kModeCtr,
                          key,
                          std::span(iv().data(), static_cast<uint32_t>(ivLength)),
                          0,
                          {}}) != kamvo::kStatusOk ||
            handle->encrypt(std::span<const uint8_t>(data()), out.data(), &length) !=
                kamvo::kStatusOk) {
            state.SkipWithError("the cipher failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // The cipher was initialised with this key, so it is released before the key leaves the
    // registry. A failed pass also arrives here, since it only breaks the loop.
    handle.reset();
    kamvo::keyRegistry().remove(key);
    setThroughput(state);
}

void engineEncrypt(benchmark::State& state, int nid, size_t ivLength) {
    if (gostpeer::engine() == nullptr) {
        state.SkipWithError("the OpenSSL GOST engine does not load");
        return;
    }
    const EVP_CIPHER* cipher = ENGINE_get_cipher(gostpeer::engine(), nid);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // EVP_EncryptUpdate may in general write up to a block more than its input, hence the 16 spare
    // bytes.
    Bytes out(data().size() + 16);
    Bytes ivCopy(iv().begin(), iv().begin() + static_cast<long>(ivLength));
    for (auto _ : state) {
        int written = 0;
        // No final call follows: counter mode pads nothing, so the update already yields all the
        // output.
        if (EVP_EncryptInit_ex(ctx, cipher, gostpeer::engine(), keyBytes().data(), ivCopy.data()) !=
                1 ||
            EVP_EncryptUpdate(ctx, out.data(), &written, data().data(),
                              static_cast<int>(data().size())) != 1) {
            state.SkipWithError("EVP_EncryptUpdate");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    setThroughput(state);
}

void BM_Module_EncryptKuznyechikCtr(benchmark::State& state) {
    moduleEncrypt(state, CKM_KUZNYECHIK_CTR, module().kuznyechik, 8);
}
void BM_Core_EncryptKuznyechikCtr(benchmark::State& state) {
    coreEncrypt(state, kamvo::kCipherKuznyechik, kamvo::kKeyKuznyechik, 8);
}
void BM_Engine_EncryptKuznyechikCtr(benchmark::State& state) {
    engineEncrypt(state, NID_kuznyechik_ctr, 8);
}
void BM_Module_EncryptMagmaCtr(benchmark::State& state) {
    moduleEncrypt(state, CKM_MAGMA_CTR, module().magma, 4);
}
void BM_Core_EncryptMagmaCtr(benchmark::State& state) {
    coreEncrypt(state, kamvo::kCipherMagma, kamvo::kKeyMagma, 4);
}
void BM_Engine_EncryptMagmaCtr(benchmark::State& state) {
    engineEncrypt(state, NID_magma_ctr, 4);
}

// Registered without Threads(): the module runs share one session, which can hold only one
// encryption at a time.
BENCHMARK(BM_Module_EncryptKuznyechikCtr);
BENCHMARK(BM_Core_EncryptKuznyechikCtr);
BENCHMARK(BM_Engine_EncryptKuznyechikCtr);
BENCHMARK(BM_Module_EncryptMagmaCtr);
BENCHMARK(BM_Core_EncryptMagmaCtr);
BENCHMARK(BM_Engine_EncryptMagmaCtr);

}  // namespace

BENCHMARK_MAIN();
