// The Crypto-COM library's exported functions over the GOST primitives.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "common/random.h"
#include "common/text_utils.h"
#include "common/vendor-api/crypto_com.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3411.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/prng.h"
#include "pki/crypto/prng_random_source.h"
#include "pki/crypto/streebog.h"
#include "standins/crypto-com/ccom_crypto.h"
#include "standins/crypto-com/ccom_variant.h"

// extern "C" keeps the names unmangled, so that callers can find them as written here; default
// visibility keeps the symbols exported even when a build hides the rest.
#define CCOM_EXPORT extern "C" __attribute__((visibility("default")))

using ccom_impl::KeyKind;

namespace {

// One per thread, so a failure in one thread does not overwrite the code another is about to read.
// Success does not clear it: it is meaningful only right after a call that returned 0 or null.
thread_local int lastError = 0;

// Records the code and returns 0, the failure value of the exported functions, so a check can
// leave in one statement. The check functions further down use the opposite sense: 0 means good
// there, and a nonzero result is a code the caller still has to pass on to fail.
int fail(int code) {
    lastError = code;
    return 0;
}

template <typename T>
T* failNull(int code) {
    lastError = code;
    return nullptr;
}

// Runs body; the primitives' exceptions become library codes.
template <typename Body>
int guarded(int failureCode, Body body) {
    // An exception must not unwind into a C caller, so it ends here. Memory shortage and a failing
    // system random source keep their own codes whatever failureCode is, which is why their
    // handlers stand before the general one. A body that refuses something itself returns
    // fail(...), and that passes through unchanged.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(CCOM_ERR_NO_MEMORY);
    } catch (const qs::GetRandomError&) {
        return fail(CCOM_ERR_RNG);
    } catch (...) {
        return fail(failureCode);
    }
}

constexpr size_t kMaxPart = 262;
constexpr int kCharactersToType = 12;
constexpr char kRequestAlphabet[] = "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// The curve codes the library knows, as the GOST library's built-in records.
// The 256-bit tc26 sets B to D are the CryptoPro sets A to C; the 512-bit
// tc26 sets (42 to 44) need wider numbers than the GOST library has.
std::optional<unsigned> curveIndex(int curve) {
    // Codes that name the same parameters share a record: 12, 15 and 52 all give 1. Keys are still
    // compared by code and not by record, so readPrivateKey treats 12 and 52 as different kinds.
    switch (curve) {
        case 11:
            return 4;  // P-256
        case 12:
        case 15:
        case 52:
            return 1;  // CryptoPro-A, exchange A, tc26-256-B
        case 13:
        case 53:
            return 2;  // CryptoPro-B, tc26-256-C
        case 14:
        case 16:
        case 54:
            return 3;  // CryptoPro-C, exchange B, tc26-256-D
        case 51:
            return 5;  // tc26-256-A
        default:
            return std::nullopt;
    }
}

// 0 when the algorithm can be used at all (signatures are checked for any
// release), else the code.
int checkAlgorithm(uint32_t algorithm) {
    // Knows the 256-bit algorithms only; both callers deal with the 512-bit one before they ask
    // here.
    return algorithm == CCOM_ALG_GOST3410_2001 || algorithm == CCOM_ALG_GOST3410_2012_256
               ? 0
               : CCOM_ERR_UNKNOWN_ALGORITHM;
}

// The 512-bit curve codes as the GOST library's 512-bit records: tc26-512-A
// to C.
std::optional<unsigned> curve512Index(int curve) {
    if (curve >= 42 && curve <= 44) {
        // 42 becomes record 1 and 44 becomes record 3.
        return static_cast<unsigned>(curve - 41);
    }
    return std::nullopt;
}

// 0 when a public key of the algorithm on the curve can check signatures,
// else the code. GOST R 34.10-2012-512 keys are checked, though this
// release makes none.
int checkPublicKind(uint32_t algorithm, int curve) {
    // Unlike checkKind, this does not ask the release whether it accepts the 2001 algorithm, so
    // older signatures can still be checked.
    if (algorithm == CCOM_ALG_GOST3410_2012_512) {
        return curve512Index(curve) ? 0 : CCOM_ERR_UNKNOWN_PARAMS;
    }
    if (const int code = checkAlgorithm(algorithm); code != 0) {
        return code;
    }
    return curveIndex(curve) ? 0 : CCOM_ERR_UNKNOWN_PARAMS;
}

// 0 when the algorithm and curve can be used by this release for keys of
// its own, else the code.
int checkKind(const KeyKind& kind) {
    // A result of 0 promises that curve512Index has a value for a 512-bit kind and curveIndex for
    // any other. Code further down dereferences those optionals without another look, so a kind
    // must pass here before it is stored in a private key.
    if (kind.algorithm == CCOM_ALG_GOST3410_2012_512) {
        return curve512Index(kind.curve) ? 0 : CCOM_ERR_UNKNOWN_PARAMS;
    }
    if (const int code = checkAlgorithm(kind.algorithm); code != 0) {
        return code;
    }
    if (kind.algorithm == CCOM_ALG_GOST3410_2001 && !ccom_variant::acceptsGost2001()) {
        return CCOM_ERR_UNKNOWN_ALGORITHM;
    }
    if (!curveIndex(kind.curve)) {
        return CCOM_ERR_UNKNOWN_PARAMS;
    }
    return 0;
}

// A private-key candidate with the bits above the group order's length
// cleared, so that a short order (tc26-256-A's is near 2^254) does not turn
// most draws away.
template <typename Record>
void fitToOrder(Bytes& candidate, const Record& record) {
    constexpr int kWords = sizeof(record.q) / sizeof(record.q[0]);
    // Walks the order from its most significant byte, four bytes to a word. Where the order has
    // leading zero bytes the candidate's are cleared too; the first non-zero byte sets the mask,
    // and the bytes after it stay random.
    size_t byte = 0;
    for (int word = 0; word < kWords; ++word) {
        for (int shift = 24; shift >= 0; shift -= 8, ++byte) {
            const auto orderByte = static_cast<uint8_t>(record.q[word] >> shift);
            if (orderByte != 0) {
                uint8_t mask = 0xFF;
                // Narrows the mask to the bit length of the order's byte. For 0x40 it goes from
                // 0xFF to 0x7F and stops, since 0x3F is below 0x40; for 0x3F it goes on to 0x3F.
                // The candidate can still be above the order, which the drawing loop deals with.
                while ((mask >> 1) >= orderByte) {
                    mask >>= 1;
                }
                candidate[byte] &= mask;
                return;
            }
            candidate[byte] = 0;
        }
    }
}

Bytes copyOf(const unsigned char* data, unsigned length) {
    // Null gives an empty value whatever the length says.
    return data == nullptr ? Bytes() : Bytes(data, data + length);
}

int writeOut(const Bytes& value, unsigned char* buffer, unsigned* length) {
    // length carries the buffer's room in and the bytes written out. When the room is too small
    // nothing is written and length stays as it was, so the needed size is not reported back.
    if (length == nullptr || buffer == nullptr || *length < value.size()) {
        return fail(CCOM_ERR_PARAMS);
    }
    std::memcpy(buffer, value.data(), value.size());
    *length = static_cast<unsigned>(value.size());
    return 1;
}

}  // namespace

// The four parts are set by the caller or made by CCOM_PSEGenerate, then checked by CCOM_PSERead,
// which makes the PSE usable. mk and kek yield the keys that protect private keys, rand is the
// pool for new numbers, and masks is only stored, checked for size and handed back.
struct ccom_pse {
    Bytes mk;
    Bytes masks;
    Bytes kek;
    Bytes rand;
    // True only after a successful CCOM_PSERead; setting a part or generating new ones clears it.
    // Reading the parts, making keys and binding a private key all require it.
    bool active = false;
    CCOM_RAND_CALLBACK callback = nullptr;
    void* callbackContext = nullptr;

    ~ccom_pse() {
        utils::wipe(mk);
        utils::wipe(masks);
        utils::wipe(kek);
        utils::wipe(rand);
    }

    // A fresh state of the pool, so that two loads of one PSE never draw
    // the same numbers.
    void stir() { rand = ccom_impl::randomBytes(rand, ccom_impl::kPartSize); }
};

// Holds a private key on both sides of its encoding. Reading needs pseKeys and encoded, plus the
// password for the password form, and fills value and kind; signing and encoding need value. The
// object is freed by its holder, and sign handles only point to it.
struct ccom_private_key {
    // The keys of the PSE the key belongs to, taken when it was given one:
    // the PSE itself may be freed while the key lives on.
    std::optional<ccom_impl::PseKeys> pseKeys;
    Bytes encoded;
    std::string password;
    KeyKind kind;
    Bytes value;  // the private key once read or generated; empty before
    // Made at the first signature and kept: seeding a generator and setting
    // up the curve cost more than a signature.
    std::mutex signing;
    // The 256-bit signer is constructed from params and prng, so they are kept here beside it
    // rather than made for one call.
    std::unique_ptr<icrypto::Prng> prng;
    std::unique_ptr<icrypto::Gost3410ECParams> params;
    std::unique_ptr<icrypto::Gost3410Signature> signer;
    std::unique_ptr<icrypto::Gost3410Signature512> signer512;

    ~ccom_private_key() {
        // The signers were made from value, so they go before it is wiped.
        signer.reset();
        signer512.reset();
        utils::wipe(encoded);
        utils::wipe(password);
        utils::wipe(value);
    }
};

// The PSE is borrowed and must live until CCOM_KeyPairGenerate has run; the key is owned until
// CCOM_KeyPairGetPrivateKey takes it out.
struct ccom_keypair {
    CCOM_PSE* pse = nullptr;
    std::unique_ptr<ccom_private_key> key;
};

// ready says that kind has been set for the present point and the sizes agree. Setting a new
// encoding clears it.
struct ccom_public_key {
    Bytes point;  // X then Y
    KeyKind kind;
    bool ready = false;
};

// Borrows the key, which must outlive the handle. Handles on one key share its signer through the
// key's mutex.
struct ccom_sign {
    ccom_private_key* key;
};

// After CCOM_DigestInit exactly one of hash and streebog is set, according to id, and the update
// and final calls choose their path by looking at streebog.
struct ccom_digest {
    uint32_t id;
    bool testParams = false;
    // GOST R 34.11-94: the hash and the cipher it reads at every block.
    std::unique_ptr<icrypto::Gost3411> hash;
    std::unique_ptr<icrypto::Gost28147> cipher;
    // GOST R 34.11-2012, once initialised.
    std::unique_ptr<icrypto::StreebogState> streebog;

    bool started() const { return hash != nullptr || streebog != nullptr; }
};

// The key is borrowed and must outlive the handle; the digest is owned and exists only after
// CCOM_VerifyInit.
struct ccom_verify {
    ccom_public_key* key;
    std::unique_ptr<ccom_digest> digest;
};

// State lives in the handles and in the per-thread error code, so starting and closing the library
// have nothing to set up or release.
CCOM_EXPORT int CCOM_Init(void) {
    return 1;
}

CCOM_EXPORT int CCOM_Close(void) {
    return 1;
}

CCOM_EXPORT const char* CCOM_GetVersion(void) {
    return ccom_variant::versionText();
}

CCOM_EXPORT int CCOM_GetLastError(void) {
    return lastError;
}

// Returns string literals, which the caller must not free.
CCOM_EXPORT const char* CCOM_ErrorGetString(int code) {
    switch (code) {
        case CCOM_ERR_PARAMS:
            return "bad parameters";
        case CCOM_ERR_PASSWORD:
            return "wrong password";
        case CCOM_ERR_RNG_NOT_INITIALISED:
            return "random generator not initialised";
        case CCOM_ERR_RNG:
            return "random generator failure";
        case CCOM_ERR_SIGNATURE_INVALID:
            return "signature not valid";
        case CCOM_ERR_UNKNOWN_ALGORITHM:
            return "unknown algorithm";
        case CCOM_ERR_NO_MEMORY:
            return "out of memory";
        case CCOM_ERR_CANCELED:
            return "canceled";
        case CCOM_ERR_UNKNOWN_PARAMS:
            return "unknown parameter set";
        case CCOM_ERR_KEY_GENERATION:
            return "key generation failed";
        case CCOM_ERR_VERIFICATION:
            return "signature check failed";
        case CCOM_ERR_SIGNING:
            return "signing failed";
        case CCOM_ERR_ABORTED:
            return "operation aborted";
        default:
            return "unknown error";
    }
}

// For memory from malloc only. The handles are made with new and have to go back through their own
// Free functions.
CCOM_EXPORT void CCOM_Free(void* memory) {
    std::free(memory);
}

// ---- PSE

CCOM_EXPORT CCOM_PSE* CCOM_PSENew(void) {
    auto* pse = new (std::nothrow) ccom_pse;
    return pse != nullptr ? pse : failNull<CCOM_PSE>(CCOM_ERR_NO_MEMORY);
}

CCOM_EXPORT void CCOM_PSEFree(CCOM_PSE* pse) {
    delete pse;
}

namespace {

// Shared by the four setters; the pointer to member picks the part. Any length from 1 to 262 is
// accepted here, and the exact sizes are left to CCOM_PSERead.
int setPart(CCOM_PSE* pse, Bytes ccom_pse::*part, const unsigned char* data, unsigned length) {
    if (pse == nullptr || data == nullptr || length == 0 || length > kMaxPart) {
        return fail(CCOM_ERR_PARAMS);
    }
    utils::wipe(pse->*part);
    pse->*part = copyOf(data, length);
    // The checks of CCOM_PSERead no longer speak for the new contents, so it has to be called
    // again.
    pse->active = false;
    return 1;
}

int getPart(CCOM_PSE* pse, Bytes ccom_pse::*part, unsigned char* buffer, unsigned* length) {
    // Parts that were set or generated but not yet read in are not handed out.
    if (pse == nullptr || !pse->active) {
        return fail(CCOM_ERR_RNG_NOT_INITIALISED);
    }
    return writeOut(pse->*part, buffer, length);
}

// The callback's answers: each character must be typed as asked; the time
// between answers goes into the pool with the characters.
int gatherTypedEntropy(CCOM_PSE* pse, Bytes& pool) {
    const Bytes picks = qs::getRandom(kCharactersToType);
    for (int number = 1; number <= kCharactersToType; ++number) {
        // The size less one drops the terminating zero, so the remainder runs from 0 to 33 and
        // always picks a character.
        const int wanted = kRequestAlphabet[picks[number - 1] % (sizeof(kRequestAlphabet) - 1)];
        int answer = 0;
        // A wrong character is asked for again under the same number, without limit; only a
        // negative answer ends the loop early. Wrong answers add to the pool as well.
        do {
            answer = pse->callback(pse->callbackContext, wanted, number, 0, 0);
            if (answer < 0) {
                return CCOM_ERR_ABORTED;
            }
            // The clock's count goes in as eight bytes, least significant first, followed by the
            // character: nine bytes for every answer, so at least 108 over the twelve characters.
            const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            for (int shift = 0; shift < 64; shift += 8) {
                pool.push_back(static_cast<uint8_t>(static_cast<uint64_t>(now) >> shift));
            }
            pool.push_back(static_cast<uint8_t>(answer));
        } while (answer != wanted);
    }
    return 0;
}

}  // namespace

CCOM_EXPORT int CCOM_PSESetMkey(CCOM_PSE* pse, const unsigned char* data, unsigned length) {
    return setPart(pse, &ccom_pse::mk, data, length);
}

CCOM_EXPORT int CCOM_PSESetMasks(CCOM_PSE* pse, const unsigned char* data, unsigned length) {
    return setPart(pse, &ccom_pse::masks, data, length);
}

CCOM_EXPORT int CCOM_PSESetKEK(CCOM_PSE* pse, const unsigned char* data, unsigned length) {
    return setPart(pse, &ccom_pse::kek, data, length);
}

CCOM_EXPORT int CCOM_PSESetRand(CCOM_PSE* pse, const unsigned char* data, unsigned length) {
    return setPart(pse, &ccom_pse::rand, data, length);
}

// Makes a PSE usable once its parts are in place, whether they were set or generated. mk, kek and
// masks must have exactly 32 bytes; rand may have any accepted length, because stirring turns it
// into 32.
CCOM_EXPORT int CCOM_PSERead(CCOM_PSE* pse) {
    if (pse == nullptr) {
        return fail(CCOM_ERR_PARAMS);
    }
    if (pse->rand.empty()) {
        return fail(CCOM_ERR_RNG_NOT_INITIALISED);
    }
    if (pse->mk.size() != ccom_impl::kPartSize || pse->kek.size() != ccom_impl::kPartSize ||
        pse->masks.size() != ccom_impl::kPartSize) {
        return fail(CCOM_ERR_PARAMS);
    }
    return guarded(CCOM_ERR_RNG, [&] {
        // Stirring comes before the flag, so a failing random source does not activate the PSE.
        pse->stir();
        pse->active = true;
        return 1;
    });
}

// Only stores the pair. The callback runs inside CCOM_PSEGenerate, so the context must still be
// valid then.
CCOM_EXPORT int CCOM_PSESetRandCallback(CCOM_PSE* pse, CCOM_RAND_CALLBACK callback, void* context) {
    if (pse == nullptr || callback == nullptr) {
        return fail(CCOM_ERR_PARAMS);
    }
    pse->callback = callback;
    pse->callbackContext = context;
    return 1;
}

// Makes all four parts anew. The entropy comes from the system and, if a callback is set, from
// what the user types; without a callback the release decides whether system randomness alone will
// do.
CCOM_EXPORT int CCOM_PSEGenerate(CCOM_PSE* pse) {
    if (pse == nullptr) {
        return fail(CCOM_ERR_PARAMS);
    }
    return guarded(CCOM_ERR_RNG, [&] {
        Bytes pool = qs::getRandom(ccom_impl::kPartSize);
        if (pse->callback != nullptr) {
            // A cancelled prompt leaves the PSE's parts as they were, since they are assigned only
            // further down.
            if (const int code = gatherTypedEntropy(pse, pool); code != 0) {
                utils::wipe(pool);
                return fail(code);
            }
        } else if (!ccom_variant::gathersOwnEntropy()) {
            return fail(CCOM_ERR_RNG_NOT_INITIALISED);
        }
        // All four draws share one pool, yet each mixes in fresh system randomness, so the parts
        // differ.
        pse->mk = ccom_impl::randomBytes(pool, ccom_impl::kPartSize);
        pse->kek = ccom_impl::randomBytes(pool, ccom_impl::kPartSize);
        pse->masks = ccom_impl::randomBytes(pool, ccom_impl::kPartSize);
        pse->rand = ccom_impl::randomBytes(pool, ccom_impl::kPartSize);
        utils::wipe(pool);
        // The caller must still call CCOM_PSERead before the new parts can be fetched or used.
        pse->active = false;
        return 1;
    });
}

CCOM_EXPORT int CCOM_PSEGetMkey(CCOM_PSE* pse, unsigned char* buffer, unsigned* length) {
    return getPart(pse, &ccom_pse::mk, buffer, length);
}

CCOM_EXPORT int CCOM_PSEGetMasks(CCOM_PSE* pse, unsigned char* buffer, unsigned* length) {
    return getPart(pse, &ccom_pse::masks, buffer, length);
}

CCOM_EXPORT int CCOM_PSEGetKEK(CCOM_PSE* pse, unsigned char* buffer, unsigned* length) {
    return getPart(pse, &ccom_pse::kek, buffer, length);
}

CCOM_EXPORT int CCOM_PSEGetRand(CCOM_PSE* pse, unsigned char* buffer, unsigned* length) {
    // Returns the pool as last stirred by CCOM_PSERead or by a key generation, not the bytes the
    // caller set. Saving it afterwards carries the newer state to the next load.
    return getPart(pse, &ccom_pse::rand, buffer, length);
}

// ---- keys

CCOM_EXPORT CCOM_KEYPAIR* CCOM_KeyPairNew(void) {
    auto* pair = new (std::nothrow) ccom_keypair;
    return pair != nullptr ? pair : failNull<CCOM_KEYPAIR>(CCOM_ERR_NO_MEMORY);
}

CCOM_EXPORT int CCOM_KeyPairSetPSE(CCOM_KEYPAIR* pair, CCOM_PSE* pse) {
    if (pair == nullptr || pse == nullptr) {
        return fail(CCOM_ERR_PARAMS);
    }
    pair->pse = pse;
    return 1;
}

// Draws a private key for the kind, binds it to the PSE's derived keys and leaves it in the pair.
// An earlier key in the pair is replaced only when everything succeeded.
CCOM_EXPORT int CCOM_KeyPairGenerate(CCOM_KEYPAIR* pair, unsigned algorithm, int curve) {
    if (pair == nullptr) {
        return fail(CCOM_ERR_PARAMS);
    }
    if (pair->pse == nullptr || !pair->pse->active) {
        return fail(CCOM_ERR_RNG_NOT_INITIALISED);
    }
    const KeyKind kind{algorithm, curve};
    if (const int code = checkKind(kind); code != 0) {
        return fail(code);
    }
    return guarded(CCOM_ERR_KEY_GENERATION, [&] {
        auto key = std::make_unique<ccom_private_key>();
        // A draw of 0 or of the group order or above is drawn again; each
        // draw is below the order at least half the time.
        for (int attempt = 0; attempt < 64 && key->value.empty(); ++attempt) {
            Bytes candidate =
                ccom_impl::randomBytes(pair->pse->rand, ccom_impl::privateKeySize(kind));
            try {
                // The curve alone can choose the branch: checkKind has let codes 42 to 44 through
                // for the 512-bit algorithm only, and has made sure that curveIndex knows any
                // other.
                if (const auto wide = curve512Index(curve)) {
                    const icrypto::Gost3410EC512Params params(*wide);
                    fitToOrder(candidate, *params.record());
                    // The point is thrown away. Computing it is the range test: a value outside
                    // the range raises InvalidPassword, which here means nothing more than another
                    // draw.
                    icrypto::gost3410PublicKey512(params, candidate);
                } else {
                    const icrypto::Gost3410ECParams params(*curveIndex(curve));
                    fitToOrder(candidate, *params.record());
                    icrypto::gost3410PublicKey(params, candidate);
                }
                // Reached only when the test above did not throw, and a filled value ends the
                // loop.
                key->value = std::move(candidate);
            } catch (const icrypto::InvalidPassword&) {
                utils::wipe(candidate);
            }
        }
        // With each draw good at least half the time, 64 misses in a row have a chance of at most
        // 1 in 2^64.
        if (key->value.empty()) {
            return fail(CCOM_ERR_KEY_GENERATION);
        }
        // Moves the pool on, so that the next key starts from another state.
        pair->pse->stir();
        key->pseKeys = ccom_impl::derivePseKeys(pair->pse->mk, pair->pse->kek);
        key->kind = kind;
        pair->key = std::move(key);
        return 1;
    });
}

CCOM_EXPORT CCOM_PRIVATE_KEY* CCOM_KeyPairGetPrivateKey(CCOM_KEYPAIR* pair) {
    if (pair == nullptr || !pair->key) {
        return failNull<CCOM_PRIVATE_KEY>(CCOM_ERR_PARAMS);
    }
    // Ownership passes to the caller, who ends it with CCOM_PrivateKeyFree. A second call finds no
    // key and fails until another is generated.
    return pair->key.release();
}

CCOM_EXPORT void CCOM_KeyPairFree(CCOM_KEYPAIR* pair) {
    delete pair;
}

CCOM_EXPORT CCOM_PRIVATE_KEY* CCOM_PrivateKeyNew(void) {
    auto* key = new (std::nothrow) ccom_private_key;
    return key != nullptr ? key : failNull<CCOM_PRIVATE_KEY>(CCOM_ERR_NO_MEMORY);
}

// Takes derived keys rather than a pointer, so later changes to the PSE do not reach this key.
// Binding a key that has been read to another PSE makes the next CCOM_PrivateKeyGetEncoded protect
// it under that one.
CCOM_EXPORT int CCOM_PrivateKeySetPSE(CCOM_PRIVATE_KEY* key, CCOM_PSE* pse) {
    if (key == nullptr || pse == nullptr) {
        return fail(CCOM_ERR_PARAMS);
    }
    if (!pse->active) {
        return fail(CCOM_ERR_RNG_NOT_INITIALISED);
    }
    return guarded(CCOM_ERR_PARAMS, [&] {
        key->pseKeys = ccom_impl::derivePseKeys(pse->mk, pse->kek);
        return 1;
    });
}

// Only stores the bytes. A key read earlier stays in use until one of the read functions succeeds
// on the new encoding.
CCOM_EXPORT int CCOM_PrivateKeySetEncoded(CCOM_PRIVATE_KEY* key, const unsigned char* data,
                                          unsigned length) {
    if (key == nullptr || data == nullptr || length == 0) {
        return fail(CCOM_ERR_PARAMS);
    }
    utils::wipe(key->encoded);
    key->encoded = copyOf(data, length);
    return 1;
}

// The password serves both for reading and for encoding, so to change it, read the key with the
// old one, set the new one and encode again.
CCOM_EXPORT int CCOM_PrivateKeySetPassword(CCOM_PRIVATE_KEY* key, const char* password,
                                           unsigned length) {
    if (key == nullptr || (password == nullptr && length != 0)) {
        return fail(CCOM_ERR_PARAMS);
    }
    utils::wipe(key->password);
    // The explicit length allows zero bytes inside the password; null is accepted only with length
    // 0 and means an empty one.
    key->password.assign(password == nullptr ? "" : password, length);
    return 1;
}

namespace {

// Decodes the key set with SetEncoded in its PSE; expected names the form.
int readPrivateKey(CCOM_PRIVATE_KEY* key, bool rawForm, std::optional<KeyKind> expected) {
    if (key == nullptr || key->encoded.empty()) {
        return fail(CCOM_ERR_PARAMS);
    }
    if (!key->pseKeys) {
        return fail(CCOM_ERR_RNG_NOT_INITIALISED);
    }
    // A kind this release cannot use is refused before any decoding is done.
    if (expected) {
        if (const int code = checkKind(*expected); code != 0) {
            return fail(code);
        }
    }
    return guarded(CCOM_ERR_PARAMS, [&] {
        const auto& keys = *key->pseKeys;
        KeyKind kind;
        auto value = rawForm
                         ? ccom_impl::decodeRaw(keys, key->encoded, kind)
                         : ccom_impl::decodeWithPassword(keys, key->encoded, key->password, kind);
        // The decoders also return nothing for broken framing or wrong sizes, so this code covers
        // a damaged encoding as well as a wrong password or PSE.
        if (!value) {
            return fail(CCOM_ERR_PASSWORD);
        }
        // The stored kind is authentic by now but may differ from what the caller asked for, or
        // name something this release refuses. The password form has no expected kind, so
        // checkKind is its only test.
        if ((expected &&
             (kind.algorithm != expected->algorithm || kind.curve != expected->curve)) ||
            checkKind(kind) != 0) {
            utils::wipe(*value);
            return fail(CCOM_ERR_PARAMS);
        }
        // Signers built from the earlier key would go on signing with it, so they are dropped
        // together with the old value.
        key->signer.reset();
        key->signer512.reset();
        utils::wipe(key->value);
        key->value = std::move(*value);
        key->kind = kind;
        return 1;
    });
}

}  // namespace

CCOM_EXPORT int CCOM_PrivateKeyRead(CCOM_PRIVATE_KEY* key) {
    return readPrivateKey(key, false, std::nullopt);
}

// The raw form needs the algorithm and curve from the caller, and they must equal those stored in
// the encoding.
CCOM_EXPORT int CCOM_PrivateKeyReadRaw(CCOM_PRIVATE_KEY* key, unsigned algorithm, int curve) {
    return readPrivateKey(key, true, KeyKind{algorithm, curve});
}

// Encodes anew on every call with a fresh IV, so two calls give different bytes that decode to the
// same key. The result depends on the PSE keys and password held now, not on those the key was
// read with.
CCOM_EXPORT int CCOM_PrivateKeyGetEncoded(CCOM_PRIVATE_KEY* key, unsigned char* buffer,
                                          unsigned* length, int flag) {
    if (key == nullptr || key->value.empty()) {
        return fail(CCOM_ERR_PARAMS);
    }
    if (!key->pseKeys) {
        return fail(CCOM_ERR_RNG_NOT_INITIALISED);
    }
    return guarded(CCOM_ERR_PARAMS, [&] {
        const auto& keys = *key->pseKeys;
        // Every flag other than CCOM_ENCODE_RAW selects the password form, also when no password
        // was set.
        Bytes encoded = flag == CCOM_ENCODE_RAW ? ccom_impl::encodeRaw(keys, key->kind, key->value)
                                                : ccom_impl::encodeWithPassword(
                                                      keys, key->kind, key->value, key->password);
        const int result = writeOut(encoded, buffer, length);
        utils::wipe(encoded);
        return result;
    });
}

CCOM_EXPORT CCOM_PUBLIC_KEY* CCOM_PrivateKeyGetPublicKey(CCOM_PRIVATE_KEY* key) {
    if (key == nullptr || key->value.empty()) {
        return failNull<CCOM_PUBLIC_KEY>(CCOM_ERR_PARAMS);
    }
    try {
        // The curve optional is empty for a 256-bit kind, which sends the computation down the
        // other branch. Either dereference is good because a kind is stored only after checkKind.
        const auto wide = key->kind.algorithm == CCOM_ALG_GOST3410_2012_512
                              ? curve512Index(key->kind.curve)
                              : std::nullopt;
        const auto point =
            wide ? icrypto::gost3410PublicKey512(icrypto::Gost3410EC512Params(*wide), key->value)
                 : icrypto::gost3410PublicKey(
                       icrypto::Gost3410ECParams(*curveIndex(key->kind.curve)), key->value);
        auto publicKey = std::make_unique<ccom_public_key>();
        // X then Y, 64 bytes together for a 256-bit curve and 128 for a 512-bit one, the same
        // layout that CCOM_PublicKeySetEncoded leaves.
        publicKey->point = point.x;
        publicKey->point.insert(publicKey->point.end(), point.y.begin(), point.y.end());
        publicKey->kind = key->kind;
        publicKey->ready = true;
        return publicKey.release();
    } catch (const std::bad_alloc&) {
        return failNull<CCOM_PUBLIC_KEY>(CCOM_ERR_NO_MEMORY);
    } catch (...) {
        return failNull<CCOM_PUBLIC_KEY>(CCOM_ERR_PARAMS);
    }
}

CCOM_EXPORT void CCOM_PrivateKeyFree(CCOM_PRIVATE_KEY* key) {
    delete key;
}

CCOM_EXPORT CCOM_PUBLIC_KEY* CCOM_PublicKeyNew(void) {
    auto* key = new (std::nothrow) ccom_public_key;
    return key != nullptr ? key : failNull<CCOM_PUBLIC_KEY>(CCOM_ERR_NO_MEMORY);
}

CCOM_EXPORT int CCOM_PublicKeySetEncoded(CCOM_PUBLIC_KEY* key, const unsigned char* data,
                                         unsigned length) {
    // One marker byte, 04 for an uncompressed point, and two coordinates: 1 + 64 or 1 + 128 bytes.
    if (key == nullptr || data == nullptr || (length != 65 && length != 129) || data[0] != 0x04) {
        return fail(CCOM_ERR_PARAMS);
    }
    key->point = Bytes(data + 1, data + length);
    // The bytes alone do not tell the curve, so the key waits for CCOM_PublicKeyReadRaw to name
    // it.
    key->ready = false;
    return 1;
}

// Second step after CCOM_PublicKeySetEncoded: attaches algorithm and curve to the stored point. A
// failure changes nothing in the key.
CCOM_EXPORT int CCOM_PublicKeyReadRaw(CCOM_PUBLIC_KEY* key, unsigned algorithm, int curve) {
    if (key == nullptr || key->point.empty()) {
        return fail(CCOM_ERR_PARAMS);
    }
    const KeyKind kind{algorithm, curve};
    // Checking a signature needs no release restriction on the algorithm.
    if (const int code = checkPublicKind(algorithm, curve); code != 0) {
        return fail(code);
    }
    const size_t pointSize = algorithm == CCOM_ALG_GOST3410_2012_512 ? 128 : 64;
    // Catches a 64-byte point declared as a 512-bit key and the reverse, which the encoded length
    // alone could not show.
    if (key->point.size() != pointSize) {
        return fail(CCOM_ERR_PARAMS);
    }
    key->kind = kind;
    key->ready = true;
    return 1;
}

CCOM_EXPORT int CCOM_PublicKeyGetEncoded(CCOM_PUBLIC_KEY* key, unsigned char* buffer,
                                         unsigned* length, int format) {
    if (key == nullptr || !key->ready || format != CCOM_PUBLIC_UNCOMPRESSED) {
        return fail(CCOM_ERR_PARAMS);
    }
    // The marker was stripped when the point was stored, so it is put back: the buffer needs room
    // for 65 or 129 bytes.
    Bytes encoded{0x04};
    encoded.insert(encoded.end(), key->point.begin(), key->point.end());
    return writeOut(encoded, buffer, length);
}

CCOM_EXPORT void CCOM_PublicKeyFree(CCOM_PUBLIC_KEY* key) {
    delete key;
}

// ---- signatures

CCOM_EXPORT CCOM_SIGN* CCOM_SignNew(CCOM_PRIVATE_KEY* key) {
    // A key whose value is empty has been neither read nor generated, and there is nothing to sign
    // with.
    if (key == nullptr || key->value.empty()) {
        return failNull<CCOM_SIGN>(CCOM_ERR_PARAMS);
    }
    auto* sign = new (std::nothrow) ccom_sign{key};
    return sign != nullptr ? sign : failNull<CCOM_SIGN>(CCOM_ERR_NO_MEMORY);
}

// Signs a finished digest; no hashing or byte swapping happens here. The digest must have 64 bytes
// for a 512-bit key and 32 for the others.
CCOM_EXPORT int CCOM_SignDigest(CCOM_SIGN* sign, const unsigned char* digest, unsigned digestLength,
                                unsigned char* buffer, unsigned* length) {
    // Computed before the null check on the next line, so it has to test sign itself.
    const bool wide = sign != nullptr && sign->key->kind.algorithm == CCOM_ALG_GOST3410_2012_512;
    if (sign == nullptr || digest == nullptr || digestLength != (wide ? 64u : 32u)) {
        return fail(CCOM_ERR_PARAMS);
    }
    return guarded(CCOM_ERR_SIGNING, [&] {
        ccom_private_key& key = *sign->key;
        // Several handles may use one key from different threads. The lock covers both the
        // one-time setup and the signing, which share the key's generator and signer.
        std::lock_guard lock(key.signing);
        if (wide) {
            if (!key.signer512) {
                key.prng = std::make_unique<icrypto::Prng>();
                icrypto::PrngRandomSource random(key.prng->record());
                key.signer512 = std::make_unique<icrypto::Gost3410Signature512>(
                    icrypto::Gost3410EC512Params(*curve512Index(key.kind.curve)), key.value,
                    random);
            }
            return writeOut(key.signer512->sign(copyOf(digest, digestLength)), buffer, length);
        }
        // Built from the key's present value and kind; readPrivateKey drops the signer when it
        // replaces them, so the next signature comes back through here.
        if (!key.signer) {
            key.params = std::make_unique<icrypto::Gost3410ECParams>(*curveIndex(key.kind.curve));
            key.prng = std::make_unique<icrypto::Prng>();
            key.signer =
                std::make_unique<icrypto::Gost3410Signature>(*key.params, key.value, *key.prng);
        }
        return writeOut(key.signer->sign(copyOf(digest, digestLength)), buffer, length);
    });
}

CCOM_EXPORT void CCOM_SignFree(CCOM_SIGN* sign) {
    delete sign;
}

namespace {

// Common end of both ways to verify. CCOM_ERR_VERIFICATION means the check could not be carried
// out, for instance because of a wrong length, while CCOM_ERR_SIGNATURE_INVALID means it ran and
// the signature did not match.
int verifyWith(ccom_public_key* key, const Bytes& digest, const unsigned char* signature,
               unsigned signatureLength) {
    if (key->kind.algorithm == CCOM_ALG_GOST3410_2012_512) {
        if (signature == nullptr || signatureLength != 128 || digest.size() != 64) {
            return fail(CCOM_ERR_VERIFICATION);
        }
        return guarded(CCOM_ERR_VERIFICATION, [&] {
            const icrypto::Gost3410EC512Params params(*curve512Index(key->kind.curve));
            icrypto::Gost3410Signature512 verifier(params, key->point);
            return verifier.verify(digest, copyOf(signature, signatureLength))
                       ? 1
                       : fail(CCOM_ERR_SIGNATURE_INVALID);
        });
    }
    if (signature == nullptr || signatureLength != 64 || digest.size() != 32) {
        return fail(CCOM_ERR_VERIFICATION);
    }
    return guarded(CCOM_ERR_VERIFICATION, [&] {
        const icrypto::Gost3410ECParams params(*curveIndex(key->kind.curve));
        icrypto::Gost3410Signature verifier(params, key->point);
        return verifier.verify(digest, copyOf(signature, signatureLength))
                   ? 1
                   : fail(CCOM_ERR_SIGNATURE_INVALID);
    });
}

}  // namespace

CCOM_EXPORT CCOM_VERIFY* CCOM_VerifyNew(CCOM_PUBLIC_KEY* key) {
    // A ready key has passed checkPublicKind, which is why verifyWith can dereference the curve
    // index.
    if (key == nullptr || !key->ready) {
        return failNull<CCOM_VERIFY>(CCOM_ERR_PARAMS);
    }
    auto* verify = new (std::nothrow) ccom_verify{key, nullptr};
    return verify != nullptr ? verify : failNull<CCOM_VERIFY>(CCOM_ERR_NO_MEMORY);
}

CCOM_EXPORT int CCOM_VerifyDigest(CCOM_VERIFY* verify, const unsigned char* digest,
                                  unsigned digestLength, const unsigned char* signature,
                                  unsigned signatureLength) {
    if (verify == nullptr || digest == nullptr) {
        return fail(CCOM_ERR_PARAMS);
    }
    // The digest goes on in the byte order given. CCOM_VerifyFinal reverses what CCOM_DigestFinal
    // returns, so a caller who hashes with the digest functions has to do the same before coming
    // here: 01 02 ... 20 becomes 20 ... 02 01.
    return verifyWith(verify->key, copyOf(digest, digestLength), signature, signatureLength);
}

CCOM_EXPORT int CCOM_VerifyInit(CCOM_VERIFY* verify, unsigned digestId) {
    if (verify == nullptr) {
        return fail(CCOM_ERR_PARAMS);
    }
    // An unknown id yields null, which drops any earlier digest too; updates then fail until an
    // Init succeeds. The error code was already set by the inner call, so plain 0 is enough.
    verify->digest.reset(CCOM_DigestNew(digestId));
    return verify->digest && CCOM_DigestInit(verify->digest.get()) != 0 ? 1 : 0;
}

CCOM_EXPORT int CCOM_VerifyUpdate(CCOM_VERIFY* verify, const unsigned char* data, unsigned length) {
    if (verify == nullptr || !verify->digest) {
        return fail(CCOM_ERR_PARAMS);
    }
    return CCOM_DigestUpdate(verify->digest.get(), data, length);
}

CCOM_EXPORT int CCOM_VerifyFinal(CCOM_VERIFY* verify, const unsigned char* signature,
                                 unsigned length) {
    if (verify == nullptr || !verify->digest) {
        return fail(CCOM_ERR_PARAMS);
    }
    unsigned char digest[32];
    // Goes in as the room available and comes back as the number of bytes written.
    unsigned digestLength = sizeof digest;
    if (CCOM_DigestFinal(verify->digest.get(), digest, &digestLength) == 0) {
        return 0;
    }
    // The digest arrives least significant byte first; the signature
    // equation takes the number.
    Bytes number(digest, digest + digestLength);
    std::reverse(number.begin(), number.end());
    return verifyWith(verify->key, number, signature, length);
}

CCOM_EXPORT void CCOM_VerifyFree(CCOM_VERIFY* verify) {
    delete verify;
}

// ---- digests

CCOM_EXPORT CCOM_DIGEST* CCOM_DigestNew(unsigned digestId) {
    if (digestId != CCOM_DIGEST_GOST3411_94 && digestId != CCOM_DIGEST_GOST3411_2012_256 &&
        digestId != CCOM_DIGEST_GOST3411_2012_512) {
        return failNull<CCOM_DIGEST>(CCOM_ERR_UNKNOWN_ALGORITHM);
    }
    // Only the id is fixed here. The hashing state is made by CCOM_DigestInit, so updates before
    // that are refused.
    auto* digest = new (std::nothrow) ccom_digest{digestId, false, nullptr, nullptr, nullptr};
    return digest != nullptr ? digest : failNull<CCOM_DIGEST>(CCOM_ERR_NO_MEMORY);
}

CCOM_EXPORT int CCOM_DigestCtrl(CCOM_DIGEST* digest, int /*type*/, int command,
                                void* /*argument*/) {
    // Only GOST R 34.11-94 has parameter sets to choose from.
    if (digest == nullptr || command != CCOM_DIGEST_CTRL_TEST_PARAMS ||
        digest->id != CCOM_DIGEST_GOST3411_94) {
        return fail(CCOM_ERR_PARAMS);
    }
    // Only noted here: CCOM_DigestInit picks the table, so this call has to come before it. The
    // choice then holds for every later Init of the handle.
    digest->testParams = true;
    return 1;
}

// Starts a new message whatever state the last one left, so one handle can hash several in turn.
CCOM_EXPORT int CCOM_DigestInit(CCOM_DIGEST* digest) {
    if (digest == nullptr) {
        return fail(CCOM_ERR_PARAMS);
    }
    return guarded(CCOM_ERR_PARAMS, [&] {
        // The old hash refers to the old cipher, so it goes before that cipher is replaced.
        digest->hash.reset();
        digest->streebog.reset();
        // Both 2012 variants run on the same state type and differ here only in the digest size
        // given to it.
        if (digest->id != CCOM_DIGEST_GOST3411_94) {
            digest->streebog = std::make_unique<icrypto::StreebogState>();
            icrypto::streebogInit(*digest->streebog, digest->id == CCOM_DIGEST_GOST3411_2012_256
                                                         ? icrypto::kStreebog256Size
                                                         : icrypto::kStreebog512Size);
            return 1;
        }
        digest->cipher = std::make_unique<icrypto::Gost28147>(
            digest->testParams ? icrypto::kSboxHashTest : icrypto::kSboxHashCryptoPro);
        digest->hash = std::make_unique<icrypto::Gost3411>(*digest->cipher, Bytes(32, 0));
        return 1;
    });
}

CCOM_EXPORT int CCOM_DigestUpdate(CCOM_DIGEST* digest, const unsigned char* data, unsigned length) {
    // Null data is fine for an empty piece, but not with a length.
    if (digest == nullptr || !digest->started() || (data == nullptr && length != 0)) {
        return fail(CCOM_ERR_PARAMS);
    }
    return guarded(CCOM_ERR_PARAMS, [&] {
        if (digest->streebog) {
            icrypto::streebogUpdate(*digest->streebog, data, length);
            return 1;
        }
        digest->hash->update(data, length);
        return 1;
    });
}

// Writes 32 or 64 bytes. The state is finalised before the room is checked, so the caller should
// bring a large enough buffer the first time and call CCOM_DigestInit before the next message.
CCOM_EXPORT int CCOM_DigestFinal(CCOM_DIGEST* digest, unsigned char* buffer, unsigned* length) {
    if (digest == nullptr || !digest->started()) {
        return fail(CCOM_ERR_PARAMS);
    }
    return guarded(CCOM_ERR_PARAMS, [&] {
        if (digest->streebog) {
            Bytes value(digest->streebog->digestSize);
            icrypto::streebogFinal(*digest->streebog, value.data());
            return writeOut(value, buffer, length);
        }
        return writeOut(digest->hash->final(false), buffer, length);
    });
}

CCOM_EXPORT void CCOM_DigestFree(CCOM_DIGEST* digest) {
    delete digest;
}
