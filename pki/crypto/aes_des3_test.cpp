// AES and Triple DES on their published vectors.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "pki/crypto/aes.h"
#include "pki/crypto/aes_blocks.h"
#include "pki/crypto/des3.h"
#include "pki/testing/test_hex.h"

namespace aes_des3_test {

namespace {

using testhex::fromHex;
using testhex::toHex;

TEST(AesDes3Test, AesMatchesFips197Examples) {
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const struct {
        size_t keyLength;
        const char* cipher;
    } cases[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                 {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                 {32, "8ea2b7ca516745bfeafc49904b496089"}};
    for (const auto& c : cases) {
        icrypto::AesKeys encrypt;
        icrypto::AesKeys decrypt;
        ASSERT_TRUE(icrypto::aesExpandKey(key.data(), c.keyLength, false, encrypt));
        ASSERT_TRUE(icrypto::aesExpandKey(key.data(), c.keyLength, true, decrypt));
        Bytes block = plain;
        icrypto::aesEncryptBlocks(encrypt, block.data(), block.data(), 1);
        EXPECT_EQ(toHex(block), c.cipher) << c.keyLength;
        icrypto::aesDecryptBlocks(decrypt, block.data(), block.data(), 1);
        EXPECT_EQ(block, plain) << c.keyLength;
    }
    icrypto::AesKeys keys;
    EXPECT_FALSE(icrypto::aesExpandKey(key.data(), 20, false, keys));
}

// The AES instructions give what the portable form gives, in every mode and
// key size, for runs shorter and longer than the eight (or 32) blocks they
// take together, in place, and with a counter whose low half carries over.
TEST(AesDes3Test, AesInstructionsAgreeWithThePortableForm) {
    if (!icrypto::detail::cpuHasAesNi()) {
        GTEST_SKIP()
            << "skip condition cpu-without-aes-instructions: no AES instructions on this processor";
    }
    using Mode = void (*)(const icrypto::AesKeys&, uint8_t*, const uint8_t*, uint8_t*, size_t);
    const auto ecb = [](auto blocksFunction) {
        return [blocksFunction](const icrypto::AesKeys& keys, uint8_t*, const uint8_t* in,
                                uint8_t* out,
                                size_t blocks) { blocksFunction(keys, in, out, blocks); };
    };
    struct Pair {
        const char* name;
        bool decrypt;
        std::function<void(const icrypto::AesKeys&, uint8_t*, const uint8_t*, uint8_t*, size_t)>
            portable;
        std::function<void(const icrypto::AesKeys&, uint8_t*, const uint8_t*, uint8_t*, size_t)>
            instructions;
    };
    namespace d = icrypto::detail;
    std::vector<Pair> pairs = {
        {"ECB encrypt", false, ecb(d::aesEncryptPortable), ecb(d::aesEncryptAesNi)},
        {"ECB decrypt", true, ecb(d::aesDecryptPortable), ecb(d::aesDecryptAesNi)},
        {"CBC encrypt", false, Mode(d::aesCbcEncryptPortable), Mode(d::aesCbcEncryptAesNi)},
        {"CBC decrypt", true, Mode(d::aesCbcDecryptPortable), Mode(d::aesCbcDecryptAesNi)},
        {"CTR", false, Mode(d::aesCtrPortable), Mode(d::aesCtrAesNi)},
    };
    if (d::cpuHasVectorAes()) {
        pairs.push_back(
            {"wide ECB encrypt", false, ecb(d::aesEncryptPortable), ecb(d::aesEncryptVectorAes)});
        pairs.push_back(
            {"wide ECB decrypt", true, ecb(d::aesDecryptPortable), ecb(d::aesDecryptVectorAes)});
        pairs.push_back({"wide CBC decrypt", true, Mode(d::aesCbcDecryptPortable),
                         Mode(d::aesCbcDecryptVectorAes)});
        pairs.push_back({"wide CTR", false, Mode(d::aesCtrPortable), Mode(d::aesCtrVectorAes)});
    }
    std::mt19937 random(61);
    Bytes key(32);
    Bytes data(16 * 75);
    for (auto& byte : key) {
        byte = static_cast<uint8_t>(random());
    }
    for (auto& byte : data) {
        byte = static_cast<uint8_t>(random());
    }
    Bytes iv = fromHex("0001020304050607fffffffffffffffd");
    for (const size_t keyLength : {16, 24, 32}) {
        for (const Pair& pair : pairs) {
            icrypto::AesKeys keys;
            ASSERT_TRUE(icrypto::aesExpandKey(key.data(), keyLength, pair.decrypt, keys));
            for (const size_t blocks : {0, 1, 7, 8, 9, 17, 31, 32, 33, 64, 75}) {
                Bytes portableIv = iv;
                Bytes expected(16 * blocks);
                pair.portable(keys, portableIv.data(), data.data(), expected.data(), blocks);
                Bytes instructionsIv = iv;
                Bytes inPlace(data.begin(),
                              data.begin() + static_cast<std::ptrdiff_t>(16 * blocks));
                pair.instructions(keys, instructionsIv.data(), inPlace.data(), inPlace.data(),
                                  blocks);
                EXPECT_EQ(inPlace, expected) << pair.name << " " << keyLength << " " << blocks;
                EXPECT_EQ(instructionsIv, portableIv) << pair.name << " " << blocks;
            }
        }
    }
}

// With K1 = K2 = K3 the three passes are one single DES.
TEST(AesDes3Test, TripleDesWithOneKeyIsSingleDes) {
    const Bytes desKey = fromHex("133457799bbcdff1");
    Bytes key;
    for (int i = 0; i < 3; ++i) {
        key.insert(key.end(), desKey.begin(), desKey.end());
    }
    icrypto::Des3Keys encrypt;
    icrypto::Des3Keys decrypt;
    icrypto::des3Schedule(key.data(), false, encrypt);
    icrypto::des3Schedule(key.data(), true, decrypt);
    Bytes block = fromHex("0123456789abcdef");
    icrypto::des3CryptBlocks(encrypt, block.data(), block.data(), 1);
    EXPECT_EQ(toHex(block), "85e813540f0ab405");
    icrypto::des3CryptBlocks(decrypt, block.data(), block.data(), 1);
    EXPECT_EQ(toHex(block), "0123456789abcdef");
}

}  // namespace

}  // namespace aes_des3_test
