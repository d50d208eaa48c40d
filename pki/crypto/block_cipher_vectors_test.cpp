#include "pki/crypto/kuznyechik.h"

#include <gtest/gtest.h>

#include "pki/crypto/magma.h"
#include "pki/testing/test_hex.h"

namespace block_cipher_vectors_test {

namespace {

using testhex::fromHex;
using testhex::toHex;

// RFC 7801 and RFC 8891, section 5: one block each way.
TEST(BlockCipherVectorsTest, KuznyechikAndMagmaEncryptAsPublished) {
    const Bytes kKey = fromHex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
    icrypto::KuznyechikKeys keys;
    icrypto::KuznyechikKeys inverse;
    icrypto::kuznyechikExpandKey(kKey.data(), keys);
    icrypto::kuznyechikDecryptionKeys(keys, inverse);
    Bytes block = fromHex("1122334455667700ffeeddccbbaa9988");
    icrypto::kuznyechikEncryptBlocks(keys, block.data(), block.data(), 1);
    EXPECT_EQ(toHex(block), "7f679d90bebc24305a468d42b9d4edcd");
    icrypto::kuznyechikDecryptBlocks(inverse, block.data(), block.data(), 1);
    EXPECT_EQ(toHex(block), "1122334455667700ffeeddccbbaa9988");

    const Bytes magmaKey =
        fromHex("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    uint32_t encrypt[32];
    uint32_t decrypt[32];
    icrypto::magmaSchedule(magmaKey.data(), false, encrypt);
    icrypto::magmaSchedule(magmaKey.data(), true, decrypt);
    Bytes magmaBlock = fromHex("fedcba9876543210");
    icrypto::magmaCryptBlocks(encrypt, magmaBlock.data(), magmaBlock.data(), 1);
    EXPECT_EQ(toHex(magmaBlock), "4ee901e5c2d8ca3d");
    icrypto::magmaCryptBlocks(decrypt, magmaBlock.data(), magmaBlock.data(), 1);
    EXPECT_EQ(toHex(magmaBlock), "fedcba9876543210");
}

}  // namespace

}  // namespace block_cipher_vectors_test
