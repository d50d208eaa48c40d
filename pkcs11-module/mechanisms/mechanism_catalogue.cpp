// The catalogue of the mechanisms the lookups know: one row per mechanism
// with its algorithm, mode, key type, value-length rule and core key type.

#include <iterator>

#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"

namespace kamvo {
namespace {

// Algorithm ids that the key length decides.
constexpr uint32_t kByAesLength = 0xFFFF0001;
// Like the AES marker, this lies far outside the real ids, which run from 1 to 27, so a lookup can
// tell it from an algorithm.
constexpr uint32_t kByRsaLength = 0xFFFF0002;
// Marks the AES rows, whose core key type is worked out from the key length. It must stay
// different from -1, which means that there is no core key type.
constexpr int kCoreByAesLength = 0xFFFF;
constexpr CK_KEY_TYPE kNoKeyType = ~CK_KEY_TYPE{0};

// Key length rules, counted in bytes. None refuses every length and Any accepts every length, zero
// included.
enum class Lengths { None, Any, Is24, Is32, Is32Or64, Is64, Is128, Is144, Aes };

// The HMACs take a key of their own type or a generic secret.
enum class KeyTypes { One, OneOrGeneric };

// One mechanism as the lookups see it. An algorithm or core key type may be a marker instead of a
// value, so read them through mechanismToAlgorithm and mechanismToCoreKeyType, which resolve it.
struct Row {
    CK_MECHANISM_TYPE type;
    uint32_t algorithm;
    uint32_t mode;
    CK_KEY_TYPE keyType;
    KeyTypes keyTypes;
    Lengths lengths;
    int coreKeyType;
    uint32_t macLength;  // 0: not a MAC mechanism
};

// These helpers fix whatever the rows of one cipher share. They set macLength to 0, which is why
// the pure MAC mechanisms are written out as full rows in the table.
constexpr Row gost(CK_MECHANISM_TYPE type, uint32_t mode) {
    return {type, 1, mode, CKK_GOST28147, KeyTypes::One, Lengths::Is32, 1, 0};
}
constexpr Row magma(CK_MECHANISM_TYPE type, uint32_t mode) {
    return {type, 2, mode, CKK_KAMVO_MAGMA, KeyTypes::One, Lengths::Is32, 11, 0};
}
// Unlike the other two GOST ciphers, this one takes a value of 32 or of 64 bytes.
constexpr Row kuznyechik(CK_MECHANISM_TYPE type, uint32_t mode) {
    return {type, 3, mode, CKK_KUZNYECHIK, KeyTypes::One, Lengths::Is32Or64, 12, 0};
}
// 64 bytes is room for two 32-byte coordinates, the size of a 256-bit public point; the 512-bit
// rows take 128 for the same reason.
constexpr Row gost256(CK_MECHANISM_TYPE type) {
    return {type, 7, 0, CKK_GOSTR3410, KeyTypes::One, Lengths::Is64, 2, 0};
}
constexpr Row gost512(CK_MECHANISM_TYPE type) {
    return {type, 8, 0, CKK_GOSTR3410_512, KeyTypes::One, Lengths::Is128, 4, 0};
}
// A digest has no key, so with kNoKeyType and Lengths::None both key checks refuse whatever they
// are given.
constexpr Row digest(CK_MECHANISM_TYPE type, uint32_t algorithm) {
    return {type, algorithm, 0, kNoKeyType, KeyTypes::One, Lengths::None, -1, 0};
}
// The MAC length has to be nonzero here, since that alone makes isMacMechanism recognise the row.
constexpr Row hmac(CK_MECHANISM_TYPE type, uint32_t algorithm, CK_KEY_TYPE keyType,
                   uint32_t macLength) {
    return {type, algorithm, 0, keyType, KeyTypes::OneOrGeneric, Lengths::Any, -1, macLength};
}
// Both the algorithm and the core key type depend on the key length, so each AES row carries two
// markers.
constexpr Row aes(CK_MECHANISM_TYPE type, uint32_t mode) {
    return {type, kByAesLength, mode, CKK_AES, KeyTypes::One, Lengths::Aes, kCoreByAesLength, 0};
}
constexpr Row des3(CK_MECHANISM_TYPE type, uint32_t mode) {
    return {type, 12, mode, CKK_DES3, KeyTypes::One, Lengths::Is24, 13, 0};
}
// The length rule is exactly 144 bytes for each ECDSA mechanism; the curve plays no part in it.
constexpr Row ecdsa(CK_MECHANISM_TYPE type) {
    return {type, 22, 0, CKK_EC, KeyTypes::One, Lengths::Is144, 10, 0};
}
// The length rule lets every RSA key through; a size that is not handled shows up later, as
// algorithm 0 from mechanismToAlgorithm.
constexpr Row rsa(CK_MECHANISM_TYPE type) {
    return {type, kByRsaLength, 0, CKK_RSA, KeyTypes::One, Lengths::Any, -1, 0};
}

// The mode column reads 1 for ECB, 2 for counter mode, 3 for CFB, 4 for CBC, 5 for OFB and 0 where
// no mode is given. The counter modes with an appended MAC look like plain counter mode here;
// mechanismHasMac tells them apart. Keep each type to one row, because the search stops at the
// first match.
constexpr Row kRows[] = {
    // GOST 28147-89.
    gost(CKM_GOST28147_KEY_GEN, 0),
    gost(CKM_GOST28147_ECB, 1),
    gost(CKM_GOST28147, 0),
    {CKM_GOST28147_MAC, 1, 0, CKK_GOST28147, KeyTypes::One, Lengths::Is32, 1, 4},
    gost(CKM_GOST28147_KEY_WRAP, 0),
    gost(0xA3A00011, 2),
    gost(0xA3A00012, 3),
    gost(0xA3A00031, 2),
    gost(0xA3A00032, 3),
    gost(0xA3A00041, 2),
    gost(0xA3A00042, 3),
    gost(0xA3A00071, 0),
    // Magma.
    magma(0xA3A00014, 0),
    magma(0xA3A00015, 1),
    magma(0xD4321020, 2),
    magma(0xD4321021, 3),
    magma(0xD4321022, 5),
    magma(0xD4321023, 4),
    {0xD4321024, 2, 0, CKK_KAMVO_MAGMA, KeyTypes::One, Lengths::Is32, 11, 4},
    magma(0xA3A00021, 2),
    magma(0xA3A00033, 2),
    magma(0xA3A00034, 3),
    magma(0xA3A00035, 5),
    magma(0xA3A00036, 4),
    magma(0xA3A00037, 2),
    magma(0xA3A00043, 2),
    magma(0xA3A00044, 3),
    magma(0xA3A00045, 5),
    magma(0xA3A00046, 4),
    magma(0xA3A00047, 2),
    // Kuznyechik.
    kuznyechik(0xD4321019, 0),
    kuznyechik(0xD432101A, 1),
    kuznyechik(0xD432101B, 2),
    kuznyechik(0xD432101C, 3),
    kuznyechik(0xD432101D, 5),
    kuznyechik(0xD432101E, 4),
    {0xD432101F, 3, 0, CKK_KUZNYECHIK, KeyTypes::One, Lengths::Is32Or64, 12, 8},
    kuznyechik(0xA3A00022, 2),
    kuznyechik(0xA3A00038, 2),
    kuznyechik(0xA3A00039, 3),
    kuznyechik(0xA3A0003A, 5),
    kuznyechik(0xA3A0003B, 4),
    kuznyechik(0xA3A0003C, 2),
    kuznyechik(0xA3A00048, 2),
    kuznyechik(0xA3A00049, 3),
    kuznyechik(0xA3A0004A, 5),
    kuznyechik(0xA3A0004B, 4),
    kuznyechik(0xA3A0004C, 2),
    // GOST R 34.10 card keys.
    gost256(CKM_GOSTR3410_KEY_PAIR_GEN),
    gost256(CKM_GOSTR3410),
    gost256(CKM_GOSTR3410_WITH_GOSTR3411),
    gost256(CKM_GOSTR3410_WITH_GOSTR3411_12_256),
    gost256(CKM_KAMVO_CHECKED_GOSTR3410_256),
    gost256(CKM_KAMVO_CHECKED_GOSTR3410_256_2),
    gost512(CKM_GOSTR3410_512_KEY_PAIR_GEN),
    gost512(CKM_GOSTR3410_512),
    gost512(CKM_GOSTR3410_WITH_GOSTR3411_12_512),
    gost512(CKM_KAMVO_CHECKED_GOSTR3410_512),
    gost512(CKM_KAMVO_CHECKED_GOSTR3410_512_2),
    gost512(CKM_GOSTR3410_12_DERIVE),
    gost512(0xA3A00051),
    gost512(0xA3A00052),
    // Digests and HMACs.
    digest(CKM_GOSTR3411, 4),
    digest(CKM_GOSTR3411_12_256, 5),
    digest(CKM_GOSTR3411_12_512, 5),
    digest(CKM_MD2, 13),
    digest(CKM_MD5, 14),
    digest(CKM_SHA_1, 15),
    digest(CKM_SHA224, 16),
    digest(CKM_SHA256, 17),
    digest(CKM_SHA384, 18),
    digest(CKM_SHA512, 19),
    hmac(CKM_GOSTR3411_HMAC, 4, CKK_GOSTR3411, 32),
    hmac(CKM_GOSTR3411_12_256_HMAC, 5, CKK_GOSTR3411, 32),
    hmac(CKM_GOSTR3411_12_512_HMAC, 5, CKK_GOSTR3411, 64),
    hmac(CKM_MD2_HMAC, 13, CKK_GENERIC_SECRET, 16),
    hmac(CKM_MD5_HMAC, 14, CKK_MD5_HMAC, 16),
    hmac(CKM_SHA_1_HMAC, 15, CKK_SHA_1_HMAC, 20),
    hmac(CKM_SHA224_HMAC, 16, CKK_SHA224_HMAC, 28),
    hmac(CKM_SHA256_HMAC, 17, CKK_SHA256_HMAC, 32),
    hmac(CKM_SHA384_HMAC, 18, CKK_SHA384_HMAC, 48),
    hmac(CKM_SHA512_HMAC, 19, CKK_SHA512_HMAC, 64),
    // AES.
    aes(CKM_AES_KEY_GEN, 0),
    aes(CKM_AES_ECB, 1),
    aes(CKM_AES_CBC, 4),
    aes(CKM_AES_CTR, 2),
    aes(CKM_AES_OFB, 5),
    aes(CKM_AES_CFB64, 3),
    aes(0x1083, 0),
    aes(0x1084, 0),
    aes(0x1085, 4),
    aes(0x1087, 0),
    aes(0x1088, 0),
    aes(0x1089, 0),
    aes(0x108A, 0),
    aes(0x108B, 0),
    aes(0x1104, 1),
    aes(0x1105, 4),
    aes(0x2106, 3),
    aes(0x2107, 3),
    aes(0x2108, 3),
    // 3DES: its key generation names no key type, so every key is refused.
    {CKM_DES3_KEY_GEN, 12, 0, kNoKeyType, KeyTypes::One, Lengths::None, 13, 0},
    des3(CKM_DES3_ECB, 1),
    des3(CKM_DES3_CBC, 4),
    des3(CKM_DES3_MAC, 0),
    des3(0x1102, 1),
    des3(0x1103, 4),
    // ECDSA and RSA verification.
    ecdsa(CKM_ECDSA),
    ecdsa(CKM_ECDSA_SHA1),
    ecdsa(CKM_ECDSA_SHA224),
    ecdsa(CKM_ECDSA_SHA256),
    ecdsa(CKM_ECDSA_SHA384),
    ecdsa(CKM_ECDSA_SHA512),
    rsa(CKM_RSA_PKCS),
    rsa(CKM_SHA1_RSA_PKCS),
    rsa(CKM_SHA256_RSA_PKCS),
    rsa(CKM_SHA384_RSA_PKCS),
    rsa(CKM_SHA512_RSA_PKCS),
};

// A linear search that gives null for an unknown type. The row lives in a constant table, so the
// pointer stays valid.
const Row* rowOf(CK_MECHANISM_TYPE type) {
    for (const Row& row : kRows) {
        if (row.type == type) {
            return &row;
        }
    }
    return nullptr;
}

// Both ends belong to the range.
bool inRange(CK_MECHANISM_TYPE type, CK_MECHANISM_TYPE first, CK_MECHANISM_TYPE last) {
    return type >= first && type <= last;
}

}  // namespace

// The key length is in bytes and matters only to the AES and RSA rows. An unknown mechanism gives
// 0, which no row uses as its algorithm.
uint32_t mechanismToAlgorithm(CK_MECHANISM_TYPE type, CK_ULONG keyLength) {
    const Row* row = rowOf(type);
    if (row == nullptr) {
        return 0;
    }
    if (row->algorithm == kByAesLength) {
        // Any length other than 32 and 16 counts as 192-bit, even a wrong one, so check the length
        // with mechanismKeyLengthOk first.
        return keyLength == 32 ? 11 : keyLength == 16 ? 9 : 10;
    }
    if (row->algorithm == kByRsaLength) {
        // The length of the modulus: 128 bytes are 1024 bits and give 23, 256 bytes are 2048 bits
        // and give 27. Other sizes get the same 0 as an unknown mechanism.
        switch (keyLength) {
            case 128:
                return 23;
            case 160:
                return 24;
            case 192:
                return 25;
            case 224:
                return 26;
            case 256:
                return 27;
            default:
                return 0;
        }
    }
    return row->algorithm;
}

// A result of 0 is ambiguous: the mechanism is unknown, or its row names no mode.
uint32_t mechanismToMode(CK_MECHANISM_TYPE type) {
    const Row* row = rowOf(type);
    return row != nullptr ? row->mode : 0;
}

int mechanismToCoreKeyType(CK_MECHANISM_TYPE type, CK_ULONG keyLength) {
    const Row* row = rowOf(type);
    if (row == nullptr) {
        return -1;
    }
    if (row->coreKeyType == kCoreByAesLength) {
        // The same split by length as in mechanismToAlgorithm; the two must agree on which lengths
        // mean which AES.
        return keyLength == 32 ? 8 : keyLength == 16 ? 6 : 7;
    }
    return row->coreKeyType;
}

bool mechanismMatchesKeyType(CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType) {
    const Row* row = rowOf(type);
    // Without the kNoKeyType test, a caller passing that very value as a key type would match the
    // digests.
    if (row == nullptr || row->keyType == kNoKeyType) {
        return false;
    }
    // CKM_SHA256_HMAC accepts CKK_SHA256_HMAC and CKK_GENERIC_SECRET, whereas CKM_AES_CBC accepts
    // CKK_AES alone.
    return keyType == row->keyType ||
           (row->keyTypes == KeyTypes::OneOrGeneric && keyType == CKK_GENERIC_SECRET);
}

bool mechanismKeyLengthOk(CK_MECHANISM_TYPE type, CK_ULONG length) {
    const Row* row = rowOf(type);
    if (row == nullptr) {
        return false;
    }
    switch (row->lengths) {
        case Lengths::Any:
            return true;
        case Lengths::Is24:
            return length == 24;
        case Lengths::Is32:
            return length == 32;
        case Lengths::Is32Or64:
            return length == 32 || length == 64;
        case Lengths::Is64:
            return length == 64;
        case Lengths::Is128:
            return length == 128;
        case Lengths::Is144:
            return length == 144;
        case Lengths::Aes:
            return length == 16 || length == 24 || length == 32;
        // Leaves the switch for the final false, so a mechanism without a key refuses every
        // length.
        case Lengths::None:
            break;
    }
    return false;
}

// True for mechanisms whose whole output is a MAC. Those that encrypt and append one have
// macLength 0 and are found by mechanismHasMac.
bool isMacMechanism(CK_MECHANISM_TYPE type) {
    const Row* row = rowOf(type);
    return row != nullptr && row->macLength != 0;
}

// Magma and Kuznyechik in counter mode with a MAC: the plain forms, then the generated-IV forms
// for encryption and for decryption. A new mechanism of this kind must be added here as well as in
// the table.
bool mechanismHasMac(CK_MECHANISM_TYPE type) {
    return type == 0xA3A00021 || type == 0xA3A00022 || type == 0xA3A00037 || type == 0xA3A0003C ||
           type == 0xA3A00047 || type == 0xA3A0004C;
}

// Covers the encrypting forms only. Their decryption partners, from 0xA3A00041 on, receive the IV
// and so lie outside the range.
bool mechanismGeneratesIv(CK_MECHANISM_TYPE type) {
    return inRange(type, 0xA3A00031, 0xA3A0003C);
}

uint32_t macLengthForMechanism(CK_MECHANISM_TYPE type) {
    const Row* row = rowOf(type);
    // The 512 for mechanisms without a MAC exceeds the longest MAC in the table, 64 bytes. It is
    // no sign of a MAC, so ask isMacMechanism first.
    return row != nullptr && row->macLength != 0 ? row->macLength : 512;
}

}  // namespace kamvo
