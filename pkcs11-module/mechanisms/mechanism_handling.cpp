#include "pkcs11-module/mechanisms/mechanism_handling.h"

#include <cstring>
#include <iterator>

#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/mechanisms/mechanism_table.h"

namespace kamvo {
namespace {

struct Oid {
    uint8_t der[11];
    uint8_t length;
};

constexpr Oid kCryptoProA = {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}, 9};
constexpr Oid kCryptoProB = {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}, 9};
constexpr Oid kCryptoProC = {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}, 9};
constexpr Oid kTc26_256A = {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01}, 11};
constexpr Oid kTc26_256B = {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x02}, 11};
constexpr Oid kTc26_256C = {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x03}, 11};
constexpr Oid kTc26_256D = {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x04}, 11};
constexpr Oid kTc26_512A = {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}, 11};
constexpr Oid kTc26_512B = {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02}, 11};
constexpr Oid kTc26_512C = {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03}, 11};

bool is(const Oid& oid, const uint8_t* bytes, CK_ULONG length) {
    return bytes != nullptr && length == oid.length && std::memcmp(oid.der, bytes, length) == 0;
}

struct CardAlgorithm {
    uint32_t algorithm;
    const Oid* oid;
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
        Oid oid;
        uint32_t set;
    } sboxes[] = {
        {{{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01}, 9}, 3},
        {{{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x02}, 9}, 4},
        {{{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x03}, 9}, 5},
        {{{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x04}, 9}, 6},
        {{{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01}, 9}, 7},
        {{{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01}, 11}, 8},
    };
    for (const auto& entry : sboxes) {
        if (is(entry.oid, oid, oidLength)) {
            return entry.set;
        }
    }
    return 0;
}

uint32_t gost3411_94ParamSet(const void* oid, CK_ULONG oidLength) {
    static constexpr Oid kTestSet = {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x00}, 9};
    static constexpr Oid kCryptoProSet = {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01},
                                          9};
    const auto* bytes = static_cast<const uint8_t*>(oid);
    return is(kTestSet, bytes, oidLength) ? 1 : is(kCryptoProSet, bytes, oidLength) ? 7 : 0;
}

uint32_t publicKeyParamSetId(const uint8_t* bytes, CK_ULONG length) {
    static const struct {
        Oid value;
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
        {{{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}, 10}, 33},
        {{{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21}, 7}, 34},
        {{{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 10}, 35},
        {{{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 7}, 36},
        {{{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 7}, 37},
        {{{0x03}, 1}, 44},
        {{{0x27, 0x11}, 2}, 45},
        {{{0x01, 0x00, 0x01}, 3}, 46},
    };
    for (const auto& entry : sets) {
        if (is(entry.value, bytes, length)) {
            return entry.id;
        }
    }
    return 0;
}

CK_RV cardKeyAlgorithmToParamSet(uint32_t algorithm, const uint8_t** oid, CK_ULONG* oidLength,
                                 bool* is512) {
    for (const CardAlgorithm& entry : kCardAlgorithms) {
        if (entry.algorithm == algorithm) {
            *oid = entry.oid->der;
            *oidLength = entry.oid->length;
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
