#include "pki/crypto/gost28147.h"
#include "pki/testing/gost28147_test_support.h"

#include <gtest/gtest.h>

#include <numeric>

#include "pki/crypto/gost28147_rounds.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/testing/test_hex.h"

namespace gost28147_test {

namespace {

using icrypto::Gost28147;
using icrypto::Gost28147Ctr;
using icrypto::Gost28147Mac;
using testhex::fromHex;
using testhex::toHex;

const Bytes kKey =
    fromHex("0123456789abcdef fedcba9876543210 00112233445566778899aabbccddeeff 0f1e2d3c4b5a6978");
const Bytes kIv = fromHex("1122334455667788");

Bytes sequence(size_t size, uint8_t first = 0) {
    Bytes data(size);
    std::iota(data.begin(), data.end(), first);
    return data;
}

using testgost::encryptBlock;

TEST(Gost28147Test, BlockMatchesTheMagmaExampleUnderParameterSetZ) {
    // The published Magma example writes key and block most significant byte
    // first; GOST 28147-89 reads every 32-bit word little-endian, so the key
    // words swap their bytes and the block is reversed whole.
    const Bytes key = fromHex("ccddeeff8899aabb4455667700112233f3f2f1f0f7f6f5f4fbfaf9f8fffefdfc");
    EXPECT_EQ(toHex(encryptBlock(icrypto::kSboxTc26Z, key, fromHex("1032547698badcfe"))),
              "3dcad8c2e501e94e");
}

TEST(Gost28147Test, UnknownSetIndexIsRejected) {
    EXPECT_THROW(Gost28147(8), icrypto::Gost3410ECParamsUnknown);
    EXPECT_THROW(Gost28147(-1), icrypto::Gost3410ECParamsUnknown);

    icrypto::SboxRecord* record = icrypto::sboxNew();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(icrypto::sboxInit(record, 8), icrypto::kUnknownSboxSet);
    EXPECT_EQ(record->ready, 0u);
    EXPECT_EQ(icrypto::sboxInit(record, 7), icrypto::kOk);
    EXPECT_EQ(record->ready, 1u);
    icrypto::sboxFree(record);
}

TEST(Gost28147Test, TablesFoldSubstitutionAndRotation) {
    const Gost28147 cipher(icrypto::kSboxCryptoProA);
    const auto rows = icrypto::sboxSetRows(icrypto::kSboxCryptoProA);
    const auto& tables = cipher.record()->tables;
    for (uint32_t x : {0x00000000u, 0x12345678u, 0xFFFFFFFFu, 0x9E3779B9u}) {
        uint32_t substituted = 0;
        for (int k = 0; k < 8; ++k) {
            substituted |= static_cast<uint32_t>(rows[k][(x >> (4 * k)) & 15]) << (4 * k);
        }
        const uint32_t expected = (substituted << 11) | (substituted >> 21);
        EXPECT_EQ(icrypto::detail::substitute(tables, x), expected) << std::hex << x;
    }
}

TEST(Gost28147CtrTest, FirstGammaBlockIsTheAdvancedEncryptedIv) {
    const Bytes encryptedIv = encryptBlock(icrypto::kSboxCryptoProA, kKey, kIv);
    uint32_t n3 = icrypto::detail::loadLe32(encryptedIv.data()) + 0x01010101u;
    uint32_t n4 = icrypto::detail::loadLe32(encryptedIv.data() + 4);
    n4 = n4 > 0xFEFEFEFBu ? n4 + 0x01010105u : n4 + 0x01010104u;
    Bytes counter(8);
    icrypto::detail::storeLe32(counter.data(), n3);
    icrypto::detail::storeLe32(counter.data() + 4, n4);

    const Gost28147 cipher(icrypto::kSboxCryptoProA);
    Gost28147Ctr ctr(cipher, kIv, kKey);
    EXPECT_EQ(ctr.transform(Bytes(8, 0)), encryptBlock(icrypto::kSboxCryptoProA, kKey, counter));
}

TEST(Gost28147CtrTest, KeystreamRunsOnAcrossCallsOfAnySize) {
    const Gost28147 cipher(icrypto::kSboxHashCryptoPro);
    const Bytes plain = sequence(300, 5);
    Gost28147Ctr whole(cipher, kIv, kKey);
    const Bytes expected = whole.transform(plain);

    for (size_t size : {1u, 23u, 24u, 25u, 100u}) {
        Gost28147Ctr pieces(cipher, kIv, kKey);
        Bytes joined;
        size_t at = 0;
        const size_t steps[] = {size, 0, 7, 24, 1, 48, 3};
        for (size_t i = 0; at < plain.size(); ++i) {
            const size_t n = std::min(steps[i % 7], plain.size() - at);
            const Bytes part = pieces.transform(Bytes(plain.begin() + at, plain.begin() + at + n));
            ASSERT_EQ(part.size(), n);
            joined.insert(joined.end(), part.begin(), part.end());
            at += n;
        }
        EXPECT_EQ(joined, expected) << size;
    }

    Gost28147Ctr decrypt(cipher, kIv, kKey);
    EXPECT_EQ(decrypt.transform(expected), plain);
    EXPECT_EQ(icrypto::gost28147CtrCrypt(plain, kIv, kKey), expected);
}

TEST(Gost28147CtrTest, EmptyTransformLeavesTheKeystreamAlone) {
    const Gost28147 cipher(icrypto::kSboxCryptoProA);
    Gost28147Ctr a(cipher, kIv, kKey);
    Gost28147Ctr b(cipher, kIv, kKey);
    EXPECT_TRUE(a.transform(Bytes{}).empty());
    EXPECT_EQ(a.transform(sequence(30)), b.transform(sequence(30)));
}

TEST(Gost28147CtrTest, ShortKeyOrIvIsRefused) {
    const Gost28147 cipher(icrypto::kSboxCryptoProA);
    EXPECT_THROW(Gost28147Ctr(cipher, Bytes(7, 0), kKey), icrypto::Gost28147CTRError);
    EXPECT_THROW(Gost28147Ctr(cipher, kIv, Bytes(31, 0)), icrypto::Gost28147CTRError);
    // Only the first 8 and 32 bytes count.
    Bytes longIv = kIv;
    longIv.push_back(0xAA);
    Bytes longKey = kKey;
    longKey.push_back(0xBB);
    Gost28147Ctr a(cipher, longIv, longKey);
    Gost28147Ctr b(cipher, kIv, kKey);
    EXPECT_EQ(a.transform(sequence(40)), b.transform(sequence(40)));
}

class Gost28147CtrFlatTest : public ::testing::Test {
protected:
    void SetUp() override {
        sbox_ = icrypto::sboxNew();
        ctr_ = icrypto::ctrNew();
        ASSERT_NE(sbox_, nullptr);
        ASSERT_NE(ctr_, nullptr);
    }
    void TearDown() override {
        icrypto::ctrFree(ctr_);
        icrypto::sboxFree(sbox_);
    }

    icrypto::SboxRecord* sbox_ = nullptr;
    icrypto::CtrRecord* ctr_ = nullptr;
};

TEST_F(Gost28147CtrFlatTest, RefusesUnreadyRecords) {
    uint8_t buffer[8] = {};
    EXPECT_EQ(icrypto::ctrCrypt(ctr_, buffer, buffer, 8), icrypto::kNotReady);
    EXPECT_EQ(icrypto::ctrInit(ctr_, sbox_, kIv.data(), kKey.data()), icrypto::kNotReady);
    EXPECT_EQ(icrypto::sboxInit(sbox_, icrypto::kSboxSetCount), icrypto::kUnknownSboxSet);
    EXPECT_EQ(icrypto::ctrInit(ctr_, sbox_, kIv.data(), kKey.data()), icrypto::kNotReady);
    ASSERT_EQ(icrypto::sboxInit(sbox_, icrypto::kSboxCryptoProA), icrypto::kOk);
    ASSERT_EQ(icrypto::ctrInit(ctr_, sbox_, kIv.data(), kKey.data()), icrypto::kOk);
    EXPECT_EQ(icrypto::ctrCrypt(ctr_, buffer, buffer, 8), icrypto::kOk);
}

TEST_F(Gost28147CtrFlatTest, InPlaceIsAllowedPartialOverlapIsNot) {
    ASSERT_EQ(icrypto::sboxInit(sbox_, icrypto::kSboxCryptoProA), icrypto::kOk);
    ASSERT_EQ(icrypto::ctrInit(ctr_, sbox_, kIv.data(), kKey.data()), icrypto::kOk);
    Bytes data = sequence(64);
    EXPECT_EQ(icrypto::ctrCrypt(ctr_, data.data(), data.data() + 1, 40), icrypto::kBuffersOverlap);
    EXPECT_EQ(icrypto::ctrCrypt(ctr_, data.data() + 1, data.data(), 40), icrypto::kBuffersOverlap);
    EXPECT_EQ(data, sequence(64));
    ASSERT_EQ(icrypto::ctrCrypt(ctr_, data.data(), data.data(), data.size()), icrypto::kOk);

    const Gost28147 cipher(icrypto::kSboxCryptoProA);
    Gost28147Ctr separate(cipher, kIv, kKey);
    EXPECT_EQ(data, separate.transform(sequence(64)));
}

TEST(Gost28147MacTest, EmptyMessageAndZeroPadding) {
    const Gost28147 cipher(icrypto::kSboxCryptoProA);
    Gost28147Mac mac(cipher, kKey);
    EXPECT_EQ(mac.final(), Bytes(4, 0));

    const Bytes five = fromHex("0102030405");
    mac.update(five);
    const Bytes macOfFive = mac.final();
    mac.update(fromHex("0102030405000000"));
    EXPECT_EQ(mac.final(), macOfFive);
    EXPECT_NE(macOfFive, Bytes(4, 0));
}

TEST(Gost28147MacTest, SplitsAndReuseGiveTheSameMac) {
    const Gost28147 cipher(icrypto::kSboxCryptoProB);
    const Bytes message = sequence(203, 9);
    Gost28147Mac fresh(cipher, kKey);
    fresh.update(message);
    const Bytes expected = fresh.final();

    Gost28147Mac reused(cipher, kKey);
    reused.update(sequence(17));
    reused.final();
    for (size_t at = 0; at < message.size();) {
        const size_t n = std::min<size_t>(at % 11, message.size() - at);
        reused.update(message.data() + at, n);
        at += n == 0 ? 0 : n;
        if (n == 0) {
            reused.update(message.data() + at, 1);
            ++at;
        }
    }
    EXPECT_EQ(reused.final(), expected);
}

TEST(Gost28147MacTest, ShortKeyIsRefused) {
    const Gost28147 cipher(icrypto::kSboxCryptoProA);
    EXPECT_THROW(Gost28147Mac(cipher, Bytes(31, 0)), icrypto::Gost28147MACError);
}

}  // namespace

}  // namespace gost28147_test
