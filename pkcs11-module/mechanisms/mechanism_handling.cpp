#include "pkcs11-module/mechanisms/mechanism_handling.h"

#include <cstring>
#include <iterator>

#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/mechanisms/mechanism_table.h"

namespace kamvo {
namespace {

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

bool is(const oid::Der& oid, const uint8_t* bytes, CK_ULONG length) {
    return oid.is(bytes, length);
}

struct CardAlgorithm {
    uint32_t algorithm;
    const oid::Der* oid;
    bool is512;
};

constexpr CardAlgorithm kCardAlgorithms[] = {{0, &kCryptoProB, false}, {1, &kCryptoProB, false},
                                             {2, &kCryptoProA, false}, {3, &kCryptoProC, false},
                                             {5, &kTc26_256A, false},  {9, &kTc26_512A, true},
                                             {10, &kTc26_512B, true},  {11, &kTc26_512C, true}};

}  // namespace

CK_RV mechanismSupports(CK_MECHANISM_TYPE type, CK_FLAGS flags) {
    const MechanismEntry* table = mechanismTable();
    for (uint32_t i = countMechanisms(); i-- > 0;) {
        if (table[i].type == type) {
            return (table[i].flags & flags) != 0 ? CKR_OK : CKR_MECHANISM_INVALID;
        }
    }
    return CKR_MECHANISM_INVALID;
}

uint32_t mechanismParamSet(CK_MECHANISM_TYPE type, const uint8_t* oid, CK_ULONG oidLength) {
    switch (type) {
        case CKM_GOSTR3411_12_256_HMAC:
            return 38;
        case CKM_GOSTR3411_12_512_HMAC:
            return 39;
        case CKM_GOSTR3411_HMAC:
        case CKM_GOST28147_KEY_GEN:
        case CKM_GOST28147_ECB:
        case CKM_GOST28147:
        case CKM_GOST28147_MAC:
        case CKM_GOST28147_KEY_WRAP:
        case 0xA3A00011:
        case 0xA3A00012:
        case 0xA3A00031:
        case 0xA3A00032:
        case 0xA3A00041:
        case 0xA3A00042:
        case 0xA3A00071:
            break;
        default:
            return 0;
    }
    if (oid == nullptr || oidLength == 0) {
        return 8;
    }
    static const struct {
        const oid::Der& oid;
        uint32_t set;
    } sboxes[] = {
        {kSboxA, 3}, {kSboxB, 4}, {kSboxC, 5}, {kSboxD, 6}, {kHashCryptoProSet, 7}, {kSboxZ, 8},
    };
    for (const auto& entry : sboxes) {
        if (is(entry.oid, oid, oidLength)) {
            return entry.set;
        }
    }
    return 0;
}

uint32_t gost3411_94ParamSet(const void* oid, CK_ULONG oidLength) {
    const auto* bytes = static_cast<const uint8_t*>(oid);
    return is(kHashTestSet, bytes, oidLength) ? 1 : is(kHashCryptoProSet, bytes, oidLength) ? 7 : 0;
}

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
        uint8_t value[3];
        CK_ULONG length;
        uint32_t id;
    } plain[] = {{{0x03}, 1, 44}, {{0x27, 0x11}, 2, 45}, {{0x01, 0x00, 0x01}, 3, 46}};
    for (const auto& entry : plain) {
        if (bytes != nullptr && length == entry.length &&
            std::memcmp(entry.value, bytes, length) == 0) {
            return entry.id;
        }
    }
    return 0;
}

CK_RV cardKeyAlgorithmToParamSet(uint32_t algorithm, const uint8_t** oid, CK_ULONG* oidLength,
                                 bool* is512) {
    for (const CardAlgorithm& entry : kCardAlgorithms) {
        if (entry.algorithm == algorithm) {
            *oid = entry.oid->data();
            *oidLength = entry.oid->size();
            *is512 = entry.is512;
            return CKR_OK;
        }
    }
    return CKR_KEY_TYPE_INCONSISTENT;
}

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

int keyTypeToCoreKeyType(CK_KEY_TYPE keyType, CK_ULONG keyLength) {
    switch (keyType) {
        case CKK_EC:
            return 10;
        case CKK_DES3:
            return 13;
        case CKK_AES:
            return keyLength == 32 ? 8 : keyLength == 16 ? 6 : 7;
        case CKK_GOSTR3410:
            return 2;
        case CKK_GOSTR3411:
        case CKK_GOST28147:
            return 1;
        case CKK_KAMVO_MAGMA:
            return 11;
        case CKK_GOSTR3410_512:
            return 4;
        case CKK_KUZNYECHIK:
            return 12;
        default:
            return -1;
    }
}

}  // namespace kamvo
