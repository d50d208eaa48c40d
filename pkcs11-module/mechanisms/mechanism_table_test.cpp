#include "pkcs11-module/mechanisms/mechanism_table.h"

#include <gtest/gtest.h>

#include <set>

#include <vector>

#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"

namespace kamvo {
namespace mechanism_table_test {
namespace {

constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT;
constexpr CK_FLAGS kMac = CKF_SIGN | CKF_VERIFY;

// What C_GetMechanismList and C_GetMechanismInfo answer, written down once
// as callers rely on it: consecutive types with the same sizes and flags
// share a line, in list order.
struct Answer {
    std::vector<CK_MECHANISM_TYPE> types;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    CK_FLAGS flags;
};

const std::vector<Answer>& answers() {
    static const std::vector<Answer> all = {
        {{CKM_PKCS5_PBKD2}, 168, 512, CKF_GENERATE},
        {{CKM_DES3_KEY_GEN}, 168, 168, CKF_GENERATE},
        {{CKM_AES_KEY_GEN}, 128, 256, CKF_GENERATE},
        {{CKM_GOST28147_KEY_GEN, CKM_KAMVO_MAGMA_KEY_GEN, CKM_KUZNYECHIK_KEY_GEN},
         256,
         256,
         CKF_GENERATE},
        {{CKM_KAMVO_GOST28147_CNT, CKM_KAMVO_GOST28147_CFB}, 256, 256, kCipher},
        {{CKM_GOST28147_MAC}, 256, 256, kMac},
        {{CKM_GOST28147_KEY_WRAP, CKM_KAMVO_KEY_WRAP_RANDOM_UKM}, 256, 256, CKF_WRAP | CKF_UNWRAP},
        {{CKM_KAMVO_GOST28147_CNT_GENIV_ENCRYPT, CKM_KAMVO_GOST28147_CFB_GENIV_ENCRYPT},
         256,
         256,
         CKF_ENCRYPT},
        {{CKM_KAMVO_GOST28147_CNT_GENIV_DECRYPT, CKM_KAMVO_GOST28147_CFB_GENIV_DECRYPT},
         256,
         256,
         CKF_DECRYPT},
        {{CKM_MAGMA_CTR, CKM_MAGMA_CFB, CKM_MAGMA_OFB, CKM_MAGMA_CBC}, 256, 256, kCipher},
        {{CKM_MAGMA_MAC}, 256, 256, kMac},
        {{CKM_KAMVO_MAGMA_CTR_MAC}, 256, 256, kCipher},
        {{CKM_KAMVO_MAGMA_CTR_GENIV_ENCRYPT, CKM_KAMVO_MAGMA_CFB_GENIV_ENCRYPT,
          CKM_KAMVO_MAGMA_OFB_GENIV_ENCRYPT, CKM_KAMVO_MAGMA_CBC_GENIV_ENCRYPT,
          CKM_KAMVO_MAGMA_CTR_MAC_GENIV_ENCRYPT},
         256,
         256,
         CKF_ENCRYPT},
        {{CKM_KAMVO_MAGMA_CTR_GENIV_DECRYPT, CKM_KAMVO_MAGMA_CFB_GENIV_DECRYPT,
          CKM_KAMVO_MAGMA_OFB_GENIV_DECRYPT, CKM_KAMVO_MAGMA_CBC_GENIV_DECRYPT,
          CKM_KAMVO_MAGMA_CTR_MAC_GENIV_DECRYPT},
         256,
         256,
         CKF_DECRYPT},
        {{CKM_KUZNYECHIK_CTR, CKM_KUZNYECHIK_CFB, CKM_KUZNYECHIK_OFB, CKM_KUZNYECHIK_CBC},
         256,
         256,
         kCipher},
        {{CKM_KUZNYECHIK_MAC}, 256, 256, kMac},
        {{CKM_KAMVO_KUZNYECHIK_CTR_MAC}, 256, 256, kCipher},
        {{CKM_KAMVO_KUZNYECHIK_CTR_GENIV_ENCRYPT, CKM_KAMVO_KUZNYECHIK_CFB_GENIV_ENCRYPT,
          CKM_KAMVO_KUZNYECHIK_OFB_GENIV_ENCRYPT, CKM_KAMVO_KUZNYECHIK_CBC_GENIV_ENCRYPT,
          CKM_KAMVO_KUZNYECHIK_CTR_MAC_GENIV_ENCRYPT},
         256,
         256,
         CKF_ENCRYPT},
        {{CKM_KAMVO_KUZNYECHIK_CTR_GENIV_DECRYPT, CKM_KAMVO_KUZNYECHIK_CFB_GENIV_DECRYPT,
          CKM_KAMVO_KUZNYECHIK_OFB_GENIV_DECRYPT, CKM_KAMVO_KUZNYECHIK_CBC_GENIV_DECRYPT,
          CKM_KAMVO_KUZNYECHIK_CTR_MAC_GENIV_DECRYPT},
         256,
         256,
         CKF_DECRYPT},
        {{CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CTR, CKM_AES_CFB64, CKM_AES_OFB}, 256, 256, kCipher},
        {{CKM_DES3_ECB, CKM_DES3_CBC}, 192, 192, kCipher},
        {{CKM_GOSTR3411, CKM_GOSTR3411_12_256, CKM_GOSTR3411_12_512, CKM_MD2, CKM_MD5, CKM_SHA_1,
          CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512},
         0,
         0,
         CKF_DIGEST},
        {{CKM_GOSTR3411_HMAC, CKM_GOSTR3411_12_256_HMAC, CKM_GOSTR3411_12_512_HMAC, CKM_MD2_HMAC,
          CKM_MD5_HMAC, CKM_SHA_1_HMAC, CKM_SHA224_HMAC, CKM_SHA256_HMAC, CKM_SHA384_HMAC,
          CKM_SHA512_HMAC},
         0,
         0,
         kMac},
        {{CKM_ECDSA, CKM_ECDSA_SHA1, CKM_ECDSA_SHA224, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384,
          CKM_ECDSA_SHA512},
         192,
         521,
         CKF_VERIFY},
        {{CKM_GOSTR3410_KEY_PAIR_GEN}, 256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR},
        {{CKM_GOSTR3410, CKM_GOSTR3410_WITH_GOSTR3411}, 256, 256, CKF_HW | kMac},
        {{CKM_KAMVO_CHECKED_GOSTR3410_256_2, CKM_KAMVO_CHECKED_GOSTR3410_256},
         256,
         256,
         CKF_HW | CKF_SIGN},
        {{CKM_GOSTR3410_512_KEY_PAIR_GEN}, 512, 512, CKF_HW | CKF_GENERATE_KEY_PAIR},
        {{CKM_GOSTR3410_512}, 512, 512, CKF_HW | kMac},
        {{CKM_KAMVO_CHECKED_GOSTR3410_512_2, CKM_KAMVO_CHECKED_GOSTR3410_512},
         512,
         512,
         CKF_HW | CKF_SIGN},
        {{CKM_GOSTR3410_WITH_GOSTR3411_12_256}, 256, 256, CKF_HW | kMac},
        {{CKM_GOSTR3410_WITH_GOSTR3411_12_512}, 512, 512, CKF_HW | kMac},
        {{CKM_GOSTR3410_PUBLIC_KEY_DERIVE}, 192, 521, CKF_DERIVE},
        {{CKM_GOSTR3410_12_DERIVE}, 0, 0, CKF_DERIVE},
        {{CKM_KAMVO_KEY_TRANSPORT_SEND, CKM_KAMVO_KEY_TRANSPORT_RECEIVE, CKM_GOST_KEG},
         256,
         512,
         CKF_DERIVE},
        {{CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
          CKM_SHA512_RSA_PKCS},
         512,
         2048,
         CKF_VERIFY},
    };
    return all;
}

TEST(MechanismTable, ListsAndDescribesEveryOfferedMechanism) {
    std::vector<CK_MECHANISM_TYPE> expected;
    for (const Answer& answer : answers()) {
        for (CK_MECHANISM_TYPE type : answer.types) {
            expected.push_back(type);
            const Mechanism* row = findMechanism(type);
            ASSERT_NE(row, nullptr) << std::hex << type;
            EXPECT_EQ(row->minKeySize, answer.minKeySize) << std::hex << type;
            EXPECT_EQ(row->maxKeySize, answer.maxKeySize) << std::hex << type;
            EXPECT_EQ(row->flags, answer.flags) << std::hex << type;
        }
    }
    EXPECT_EQ(listedMechanisms(), expected);
    EXPECT_EQ(listedMechanisms().size(), expected.size());
}

// Known to the lookups, so an entry point can name what it refuses, but
// offered for nothing.
TEST(MechanismTable, RowsNotOfferedAreRefusedForEveryOperation) {
    for (CK_MECHANISM_TYPE type :
         {CKM_GOST28147_ECB, CKM_AES_CBC_PAD, CKM_KAMVO_MAGMA_ECB, CKM_KUZNYECHIK_ECB}) {
        EXPECT_NE(knownMechanism(type), nullptr) << std::hex << type;
        EXPECT_NE(mechanismToMode(type), 0u) << std::hex << type;
        EXPECT_EQ(findMechanism(type), nullptr) << std::hex << type;
        EXPECT_EQ(mechanismSupports(type, ~CK_FLAGS{0}), statusOf(CKR_MECHANISM_INVALID))
            << std::hex << type;
    }
    EXPECT_EQ(findMechanism(kMechanismTerminator), nullptr);
    EXPECT_EQ(knownMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN), nullptr);
}

// Every row is found as itself, and no type beside a row, below the first
// or above the last is taken for one.
TEST(MechanismTable, LookupFindsEveryRowAndNothingBetween) {
    std::set<CK_MECHANISM_TYPE> types;
    for (const Mechanism& row : mechanismTable()) {
        types.insert(row.type);
        EXPECT_EQ(knownMechanism(row.type), &row) << std::hex << row.type;
    }
    for (const CK_MECHANISM_TYPE type : types) {
        for (const CK_MECHANISM_TYPE beside : {type - 1, type + 1}) {
            if (!types.contains(beside)) {
                EXPECT_EQ(knownMechanism(beside), nullptr) << std::hex << beside;
            }
        }
    }
    EXPECT_EQ(knownMechanism(~CK_MECHANISM_TYPE{0}), nullptr);
}

// A mechanism that makes its IV and its partner that decrypts with it must
// agree on everything but who makes the IV, or data sealed by one would not
// open with the other.
TEST(MechanismTable, GeneratedIvMechanismsMatchTheirDecryptionPartners) {
    const struct {
        CK_MECHANISM_TYPE encrypt;
        CK_MECHANISM_TYPE decrypt;
    } pairs[] = {
        {CKM_KAMVO_GOST28147_CNT_GENIV_ENCRYPT, CKM_KAMVO_GOST28147_CNT_GENIV_DECRYPT},
        {CKM_KAMVO_GOST28147_CFB_GENIV_ENCRYPT, CKM_KAMVO_GOST28147_CFB_GENIV_DECRYPT},
        {CKM_KAMVO_MAGMA_CTR_GENIV_ENCRYPT, CKM_KAMVO_MAGMA_CTR_GENIV_DECRYPT},
        {CKM_KAMVO_MAGMA_CFB_GENIV_ENCRYPT, CKM_KAMVO_MAGMA_CFB_GENIV_DECRYPT},
        {CKM_KAMVO_MAGMA_OFB_GENIV_ENCRYPT, CKM_KAMVO_MAGMA_OFB_GENIV_DECRYPT},
        {CKM_KAMVO_MAGMA_CBC_GENIV_ENCRYPT, CKM_KAMVO_MAGMA_CBC_GENIV_DECRYPT},
        {CKM_KAMVO_MAGMA_CTR_MAC_GENIV_ENCRYPT, CKM_KAMVO_MAGMA_CTR_MAC_GENIV_DECRYPT},
        {CKM_KAMVO_KUZNYECHIK_CTR_GENIV_ENCRYPT, CKM_KAMVO_KUZNYECHIK_CTR_GENIV_DECRYPT},
        {CKM_KAMVO_KUZNYECHIK_CFB_GENIV_ENCRYPT, CKM_KAMVO_KUZNYECHIK_CFB_GENIV_DECRYPT},
        {CKM_KAMVO_KUZNYECHIK_OFB_GENIV_ENCRYPT, CKM_KAMVO_KUZNYECHIK_OFB_GENIV_DECRYPT},
        {CKM_KAMVO_KUZNYECHIK_CBC_GENIV_ENCRYPT, CKM_KAMVO_KUZNYECHIK_CBC_GENIV_DECRYPT},
        {CKM_KAMVO_KUZNYECHIK_CTR_MAC_GENIV_ENCRYPT, CKM_KAMVO_KUZNYECHIK_CTR_MAC_GENIV_DECRYPT},
    };
    size_t generating = 0;
    for (const Mechanism& row : mechanismTable()) {
        generating += row.handler.generatesIv ? 1 : 0;
    }
    EXPECT_EQ(generating, std::size(pairs));
    for (const auto& pair : pairs) {
        const Mechanism* encrypt = findMechanism(pair.encrypt);
        const Mechanism* decrypt = findMechanism(pair.decrypt);
        ASSERT_NE(encrypt, nullptr);
        ASSERT_NE(decrypt, nullptr);
        EXPECT_TRUE(encrypt->handler.generatesIv) << std::hex << pair.encrypt;
        EXPECT_FALSE(decrypt->handler.generatesIv) << std::hex << pair.decrypt;
        EXPECT_EQ(encrypt->handler.algorithm, decrypt->handler.algorithm)
            << std::hex << pair.decrypt;
        EXPECT_EQ(encrypt->handler.mode, decrypt->handler.mode) << std::hex << pair.decrypt;
        EXPECT_EQ(encrypt->handler.appendsMac, decrypt->handler.appendsMac)
            << std::hex << pair.decrypt;
        EXPECT_EQ(encrypt->key.type, decrypt->key.type) << std::hex << pair.decrypt;
    }
}

}  // namespace
}  // namespace mechanism_table_test
}  // namespace kamvo
