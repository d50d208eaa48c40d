/*
 * Answers the module's questions about mechanisms and key parameter sets: which algorithm, mode
 * and core key type a mechanism stands for, which keys fit it, how long its output is, and how DER
 * parameter OIDs translate to card and core numbers. Mechanism answers are read from the record
 * that findMechanism or knownMechanism returns, while OID answers come from constant tables
 * searched here. Nothing is modified, so the functions can be called in any order. Apart from the
 * two that return a Status, they report failure through the value itself: 0, -1, false or an
 * oversized length.
 */
#include "pkcs11-module/mechanisms/mechanism_handling.h"

#include <cstring>
#include <iterator>

#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/pkey_service.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/mechanisms/mechanism_table.h"

namespace kamvo {
namespace {

// These constants have static storage, which lets the tables below keep their addresses and
// references, and lets cardKeyAlgorithmToParamSet hand out pointers to their bytes.
constexpr oid::Der kCryptoProA{oid::kGost3410_2001CryptoProAParamSet};
constexpr oid::Der kCryptoProB{oid::kGost3410_2001CryptoProBParamSet};
constexpr oid::Der kCryptoProC{oid::kGost3410_2001CryptoProCParamSet};
constexpr oid::Der kTc26_256A{oid::kGost3410_12_256ParamSetA};
constexpr oid::Der kTc26_256B{oid::kGost3410_12_256ParamSetB};
constexpr oid::Der kTc26_256C{oid::kGost3410_12_256ParamSetC};
constexpr oid::Der kTc26_256D{oid::kGost3410_12_256ParamSetD};
constexpr oid::Der kTc26_512A{oid::kGost3410_12_512ParamSetA};
constexpr oid::Der kTc26_512B{oid::kGost3410_12_512ParamSetB};
constexpr oid::Der kTc26_512C{oid::kGost3410_12_512ParamSetC};
constexpr oid::Der kSboxA{oid::kGost28147CryptoProAParamSet};
constexpr oid::Der kSboxB{oid::kGost28147CryptoProBParamSet};
constexpr oid::Der kSboxC{oid::kGost28147CryptoProCParamSet};
constexpr oid::Der kSboxD{oid::kGost28147CryptoProDParamSet};
constexpr oid::Der kSboxZ{oid::kGost28147ParamSetZ};
constexpr oid::Der kHashTestSet{oid::kGost3411_94TestParamSet};
constexpr oid::Der kHashCryptoProSet{oid::kGost3411_94CryptoProParamSet};
constexpr oid::Der kP192{oid::kSecp192r1};
constexpr oid::Der kP224{oid::kSecp224r1};
constexpr oid::Der kP256{oid::kSecp256r1};
constexpr oid::Der kP384{oid::kSecp384r1};
constexpr oid::Der kP521{oid::kSecp521r1};

// The core's AES key type of a key of this many bytes: 192-bit unless the
// length says 128 or 256.
int aesCoreKeyType(CK_ULONG keyLength) {
    return keyLength == 32 ? kKeyAes256 : keyLength == 16 ? kKeyAes128 : kKeyAes192;
}

bool is(const oid::Der& oid, const uint8_t* bytes, CK_ULONG length) {
    return oid.is(bytes, length);
}

// One row linking a card algorithm byte to its parameter set. The OID is pointed to, not owned.
struct CardAlgorithm {
    uint32_t algorithm;
    const oid::Der* oid;
    bool is512;
};

// Bytes 0 and 1 both mean CryptoPro set B, so this table cannot simply be read backwards;
// paramSetToCardKeyAlgorithm has its own. Bytes without a row, such as 4 or 8, are refused.
constexpr CardAlgorithm kCardAlgorithms[] = {{0, &kCryptoProB, false}, {1, &kCryptoProB, false},
                                             {2, &kCryptoProA, false}, {3, &kCryptoProC, false},
                                             {5, &kTc26_256A, false},  {9, &kTc26_512A, true},
                                             {10, &kTc26_512B, true},  {11, &kTc26_512C, true}};

// The S-box set of the CryptoPro hash parameters.
constexpr uint32_t kCryptoProHashSet = 7;
// What a caller that asks for the output length of a mechanism that makes
// no MAC or no digest is told: more than any of them makes.
constexpr uint32_t kNoOutputLength = 512;

// The length of the MAC (keyed) or the digest (keyless) the mechanism
// makes, 0 when it makes none of that kind.
uint32_t outputLengthOf(CK_MECHANISM_TYPE type, bool keyed) {
    const Mechanism* mechanism = knownMechanism(type);
    // One outputLength field serves MACs and digests alike, and the presence of a key type tells
    // which it is. Asking for the wrong kind gives 0, just as an unknown mechanism does.
    if (mechanism == nullptr || (mechanism->key.type != kNoKeyType) != keyed) {
        return 0;
    }
    return mechanism->handler.outputLength;
}

}  // namespace

Status mechanismSupports(CK_MECHANISM_TYPE type, CK_FLAGS flags) {
    const Mechanism* mechanism = findMechanism(type);
    // One shared flag is enough: with several flags passed, this does not prove that the mechanism
    // supports all of them. Passing no flags always fails.
    return mechanism != nullptr && (mechanism->flags & flags) != 0
               ? kStatusOk
               : statusOf(CKR_MECHANISM_INVALID);
}

uint32_t mechanismParamSet(CK_MECHANISM_TYPE type, const uint8_t* oid, CK_ULONG oidLength) {
    const Mechanism* mechanism = knownMechanism(type);
    // Most sources settle the set at once; only SBoxOid leaves the switch to have its OID looked
    // up below. An unknown mechanism is treated as one without a set and gives 0.
    switch (mechanism != nullptr ? mechanism->handler.paramSet : ParamSetSource::None) {
        case ParamSetSource::Streebog256:
            return kGost3411_2012_256;
        case ParamSetSource::Streebog512:
            return kGost3411_2012_512;
        case ParamSetSource::CryptoProHash:
            // The OID can select set 1 or 7. One that is missing from gost3411_94ParamSet does not
            // fail but falls back to set 7.
            if (const uint32_t named = gost3411_94ParamSet(oid, oidLength); named != 0) {
                return named;
            }
            return kCryptoProHashSet;
        case ParamSetSource::SBoxOid:
            break;
        case ParamSetSource::None:
            return 0;
    }
    // No OID at all means set 8, the same as naming set Z. An OID that is present but not in the
    // table gives 0 instead, so the two cases stay distinct.
    if (oid == nullptr || oidLength == 0) {
        return 8;
    }
    static const struct {
        const oid::Der& oid;
        uint32_t set;
    } sboxes[] = {
        {kSboxA, 3}, {kSboxB, 4}, {kSboxC, 5}, {kSboxD, 6}, {kHashCryptoProSet, kCryptoProHashSet},
        {kSboxZ, 8},
    };
    for (const auto& entry : sboxes) {
        if (is(entry.oid, oid, oidLength)) {
            return entry.set;
        }
    }
    return 0;
}

// Gives 0 for an OID it does not know. mechanismParamSet relies on that to apply its default, so 0
// must never become a real set number.
uint32_t gost3411_94ParamSet(const void* oid, CK_ULONG oidLength) {
    const auto* bytes = static_cast<const uint8_t*>(oid);
    return is(kHashTestSet, bytes, oidLength)        ? 1
           : is(kHashCryptoProSet, bytes, oidLength) ? kCryptoProHashSet
                                                     : 0;
}

// Turns the encoded parameters of a public key into a core set id, or 0 when nothing matches.
// Several OIDs can share an id: CryptoPro A and tc26 256-bit B both give 19, so the id does not
// lead back to one OID.
uint32_t publicKeyParamSetId(const uint8_t* bytes, CK_ULONG length) {
    static const struct {
        const oid::Der& value;
        uint32_t id;
    } sets[] = {
        {kCryptoProA, 19},
        {kCryptoProB, 20},
        {kCryptoProC, 21},
        // The tc26 256-bit sets B, C and D are the CryptoPro curves A, B and
        // C under new names.
        {kTc26_256B, 19},
        {kTc26_256C, 20},
        {kTc26_256D, 21},
        {kTc26_256A, 23},
        {kTc26_512A, 25},
        {kTc26_512B, 26},
        {kTc26_512C, 31},
        {kP192, 33},
        {kP224, 34},
        {kP256, 35},
        {kP384, 36},
        {kP521, 37},
    };
    for (const auto& entry : sets) {
        if (is(entry.value, bytes, length)) {
            return entry.id;
        }
    }
    // Parameters that are no OID.
    static const struct {
        // Shorter values are padded with zeros up to three bytes, so length says how many of them
        // count.
        uint8_t value[3];
        CK_ULONG length;
        uint32_t id;
    } plain[] = {{{0x03}, 1, 44}, {{0x27, 0x11}, 2, 45}, {{0x01, 0x00, 0x01}, 3, 46}};
    for (const auto& entry : plain) {
        // The lengths must be equal before the bytes are compared. The single byte 0x03 gives 44,
        // but 0x03 followed by 0x00 matches nothing. The null test has to come first, since memcmp
        // must not be given a null pointer.
        if (bytes != nullptr && length == entry.length &&
            std::memcmp(entry.value, bytes, length) == 0) {
            return entry.id;
        }
    }
    return 0;
}

Status cardKeyAlgorithmToParamSet(uint32_t algorithm, const uint8_t** oid, CK_ULONG* oidLength,
                                  bool* is512) {
    // The outputs are written only on a match; on an error they keep what the caller put there.
    // The OID pointer refers to a constant of this file and must not be freed.
    for (const CardAlgorithm& entry : kCardAlgorithms) {
        if (entry.algorithm == algorithm) {
            *oid = entry.oid->data();
            *oidLength = entry.oid->size();
            *is512 = entry.is512;
            return kStatusOk;
        }
    }
    return statusOf(CKR_KEY_TYPE_INCONSISTENT);
}

// The inverse of cardKeyAlgorithmToParamSet, except that byte 0 does not survive the round trip:
// it gives CryptoPro B, which comes back as 1. The tc26 256-bit sets B, C and D have no row, so
// they yield -1 like any unknown OID. C_GenerateKeyPair turns that into CKR_DOMAIN_PARAMS_INVALID.
int paramSetToCardKeyAlgorithm(const uint8_t* oid, CK_ULONG oidLength) {
    // The first row of a set wins: 1.2.643.2.2.35.2 makes algorithm byte 1.
    static const CardAlgorithm reverse[] = {{2, &kCryptoProA, false}, {1, &kCryptoProB, false},
                                            {3, &kCryptoProC, false}, {5, &kTc26_256A, false},
                                            {9, &kTc26_512A, true},   {10, &kTc26_512B, true},
                                            {11, &kTc26_512C, true}};
    for (const CardAlgorithm& entry : reverse) {
        if (is(*entry.oid, oid, oidLength)) {
            return static_cast<int>(entry.algorithm);
        }
    }
    return -1;
}

// The key length, in bytes, matters for AES only. Key types without a case, such as RSA or generic
// secrets, give -1.
int keyTypeToCoreKeyType(CK_KEY_TYPE keyType, CK_ULONG keyLength) {
    switch (keyType) {
        case CKK_EC:
            return kKeyEc;
        case CKK_DES3:
            return kKeyDes3;
        case CKK_AES:
            return aesCoreKeyType(keyLength);
        case CKK_GOSTR3410:
            return kKeyGostR3410_256;
        // A GOST R 34.11 key shares the core type of GOST 28147.
        case CKK_GOSTR3411:
        case CKK_GOST28147:
            return kKeyGost28147;
        case CKK_KAMVO_MAGMA:
            return kKeyMagma;
        case CKK_GOSTR3410_512:
            return kKeyGostR3410_512;
        case CKK_KUZNYECHIK:
            return kKeyKuznyechik;
        default:
            return -1;
    }
}

uint32_t mechanismToAlgorithm(CK_MECHANISM_TYPE type, CK_ULONG keyLength) {
    const Mechanism* mechanism = knownMechanism(type);
    if (mechanism == nullptr) {
        return 0;
    }
    // The record holds either a final algorithm id or one of two markers that let the key length
    // decide. The markers are resolved here and are not returned.
    switch (mechanism->handler.algorithm) {
        case kAlgorithmByAesLength:
            // As in aesCoreKeyType, any length but 32 and 16 is taken as 192-bit, so the length
            // has to be checked beforehand.
            return keyLength == 32   ? kCipherAes256
                   : keyLength == 16 ? kCipherAes128
                                     : kCipherAes192;
        // The ids of the RSA sizes must be consecutive. A 160-byte modulus gives (160 - 128) / 32
        // = 1, the id after kPkeyRsa1024, and 256 bytes give the fourth after it. A length of 200
        // is no multiple of 32 and gives 0.
        case kAlgorithmByRsaLength:
            // 1024 to 2048 bits in steps of 256.
            return keyLength >= 128 && keyLength <= 256 && keyLength % 32 == 0
                       ? kPkeyRsa1024 + static_cast<uint32_t>((keyLength - 128) / 32)
                       : 0;
        default:
            return mechanism->handler.algorithm;
    }
}

uint32_t mechanismToMode(CK_MECHANISM_TYPE type) {
    const Mechanism* mechanism = knownMechanism(type);
    // An unknown mechanism also reads as mode 0, so this result alone does not prove that the
    // mechanism exists.
    return mechanism != nullptr ? mechanism->handler.mode : 0;
}

int mechanismToCoreKeyType(CK_MECHANISM_TYPE type, CK_ULONG keyLength) {
    const Mechanism* mechanism = knownMechanism(type);
    if (mechanism == nullptr) {
        return -1;
    }
    // May be the AES marker, which must be replaced by a real type before it reaches a caller.
    const int coreKeyType = mechanism->handler.coreKeyType;
    return coreKeyType == kCoreKeyTypeByAesLength ? aesCoreKeyType(keyLength) : coreKeyType;
}

bool mechanismMatchesKeyType(CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType) {
    const Mechanism* mechanism = knownMechanism(type);
    // A keyless mechanism matches no key. Without this test a caller's key type equal to
    // kNoKeyType would pass.
    if (mechanism == nullptr || mechanism->key.type == kNoKeyType) {
        return false;
    }
    // The generic secret is a second choice only where the record allows it.
    return keyType == mechanism->key.type ||
           (mechanism->key.orGenericSecret && keyType == CKK_GENERIC_SECRET);
}

bool mechanismKeyLengthOk(CK_MECHANISM_TYPE type, CK_ULONG length) {
    const Mechanism* mechanism = knownMechanism(type);
    if (mechanism == nullptr) {
        return false;
    }
    // Lengths are in bytes. KeyLengths::None leaves the switch and ends in false, so a mechanism
    // without a key refuses every length.
    switch (mechanism->key.lengths) {
        case KeyLengths::Any:
            return true;
        case KeyLengths::Is24:
            return length == 24;
        case KeyLengths::Is32:
            return length == 32;
        case KeyLengths::Is32Or64:
            return length == 32 || length == 64;
        case KeyLengths::Is64:
            return length == 64;
        case KeyLengths::Is128:
            return length == 128;
        case KeyLengths::Is144:
            return length == 144;
        case KeyLengths::Aes:
            return length == 16 || length == 24 || length == 32;
        case KeyLengths::None:
            break;
    }
    return false;
}

// Tells whether the MAC is the mechanism's own output. One that encrypts and adds a MAC to the
// ciphertext is a question for mechanismHasMac.
bool isMacMechanism(CK_MECHANISM_TYPE type) {
    return outputLengthOf(type, true) != 0;
}

bool mechanismHasMac(CK_MECHANISM_TYPE type) {
    const Mechanism* mechanism = knownMechanism(type);
    return mechanism != nullptr && mechanism->handler.appendsMac;
}

bool mechanismGeneratesIv(CK_MECHANISM_TYPE type) {
    const Mechanism* mechanism = knownMechanism(type);
    return mechanism != nullptr && mechanism->handler.generatesIv;
}

// The fallback is a length and not an error, so it must not be read as proof that the mechanism
// makes a MAC.
uint32_t macLengthForMechanism(CK_MECHANISM_TYPE type) {
    const uint32_t length = outputLengthOf(type, true);
    return length != 0 ? length : kNoOutputLength;
}

// The keyless counterpart of macLengthForMechanism: a mechanism with a key type, an HMAC for
// instance, gets the fallback of 512 here.
uint32_t digestLengthForMechanism(CK_MECHANISM_TYPE type) {
    const uint32_t length = outputLengthOf(type, false);
    return length != 0 ? length : kNoOutputLength;
}

}  // namespace kamvo
