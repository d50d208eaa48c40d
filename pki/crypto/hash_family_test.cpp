// MD2, MD5 and SHA-3 on their standards' examples and against OpenSSL.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "pki/crypto/md2.h"
#include "pki/crypto/md5.h"
#include "pki/crypto/sha3.h"
#include "pki/testing/test_hex.h"

namespace hash_family_test {

namespace {

using testhex::ascii;
using testhex::toHex;

Bytes md2(const Bytes& data) {
    icrypto::Md2State state;
    icrypto::md2Init(state);
    icrypto::md2Update(state, data.data(), data.size());
    Bytes digest(16);
    icrypto::md2Final(state, digest.data());
    return digest;
}

// Feeds the data in two parts split at `split`.
Bytes md5(const Bytes& data, size_t split = 0) {
    icrypto::Md5State state;
    icrypto::md5Init(state);
    icrypto::md5Update(state, data.data(), split);
    icrypto::md5Update(state, data.data() + split, data.size() - split);
    Bytes digest(16);
    icrypto::md5Final(state, digest.data());
    return digest;
}

Bytes sha3(size_t size, const Bytes& data, size_t split = 0) {
    icrypto::Sha3State state;
    EXPECT_TRUE(icrypto::sha3Init(state, size));
    icrypto::sha3Update(state, data.data(), split);
    icrypto::sha3Update(state, data.data() + split, data.size() - split);
    Bytes digest(size);
    icrypto::sha3Final(state, digest.data());
    return digest;
}

Bytes openssl(const char* name, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_get_digestbyname(name), nullptr);
    out.resize(size);
    return out;
}

TEST(HashFamilyTest, Md2AndMd5MatchTheirRfcExamples) {
    const std::string alphanumeric =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string digits =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    struct Case {
        std::string message;
        const char* md2;
        const char* md5;
    } cases[] = {
        {"", "8350e5a3e24c153df2275c9f80692773", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "da853b0d3f88d99b30283a69e6ded6bb", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "ab4f496bfb2a530b219ff33031fe06b0", "f96b697d7cb7938d525a2f31aaf161d0"},
        {alphanumeric, "da33def2a42df13975352846c30338cd", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {digits, "d5976f79d83d3a0dc9806c3c66f3efd8", "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(md2(ascii(c.message))), c.md2) << c.message;
        EXPECT_EQ(toHex(md5(ascii(c.message))), c.md5) << c.message;
    }
}

TEST(HashFamilyTest, Sha3MatchesFips202Examples) {
    const Bytes twoBlocks = ascii("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(toHex(sha3(32, ascii(""))),
              "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    EXPECT_EQ(toHex(sha3(28, ascii("abc"))),
              "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf");
    EXPECT_EQ(toHex(sha3(64, twoBlocks)),
              "04a371e84ecfb5b8b77cb48610fca8182dd457ce6f326a0fd3d7ec2f1e91636d"
              "ee691fbe0c985302ba1b0d8dc78c086346b533b49c030d99a27daf1139d6e75e");
    // The state is ready for the next message after a final.
    icrypto::Sha3State state;
    icrypto::sha3Init(state, 48);
    Bytes first(48);
    Bytes second(48);
    icrypto::sha3Final(state, first.data());
    icrypto::sha3Final(state, second.data());
    EXPECT_EQ(first, second);
    EXPECT_FALSE(icrypto::sha3Init(state, 20));
}

TEST(HashFamilyTest, Md5AndSha3MatchOpenSslOnRandomSplits) {
    std::mt19937 random(1321);
    for (size_t length : {0u, 55u, 56u, 64u, 71u, 72u, 104u, 136u, 144u, 1000u}) {
        Bytes data(length);
        for (auto& b : data) {
            b = static_cast<uint8_t>(random());
        }
        const size_t split = length == 0 ? 0 : random() % (length + 1);
        EXPECT_EQ(md5(data, split), openssl("MD5", data)) << length;
        EXPECT_EQ(sha3(28, data, split), openssl("SHA3-224", data)) << length;
        EXPECT_EQ(sha3(32, data, split), openssl("SHA3-256", data)) << length;
        EXPECT_EQ(sha3(48, data, split), openssl("SHA3-384", data)) << length;
        EXPECT_EQ(sha3(64, data, split), openssl("SHA3-512", data)) << length;
    }
}

}  // namespace

}  // namespace hash_family_test
