// Our GOST primitives against OpenSSL's GOST engine on random inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost28147_rounds.h"
#include "pki/crypto/gost3411.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/testing/gost28147_test_support.h"

namespace gost_openssl_test {

namespace {

using icrypto::Gost28147;

class GostEngineIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(gostpeer::engine(), nullptr) << "the OpenSSL GOST engine does not load";
    }
    void TearDown() override { gostpeer::setCipherParams(kCryptoProA); }

    Bytes random(size_t size) {
        Bytes data(size);
        for (auto& b : data) {
            b = static_cast<uint8_t>(rng_());
        }
        return data;
    }

    static constexpr const char* kCryptoProA = "1.2.643.2.2.31.1";
    std::mt19937 rng_{20240611};
};

// The engine's cipher parameter sets beside our indexes; the two hash sets
// are checked through the hashes.
struct CipherSet {
    int sboxSet;
    const char* oid;
};
const CipherSet kCipherSets[] = {
    {icrypto::kSboxCipherTest, "1.2.643.2.2.31.0"}, {icrypto::kSboxCryptoProA, "1.2.643.2.2.31.1"},
    {icrypto::kSboxCryptoProB, "1.2.643.2.2.31.2"}, {icrypto::kSboxCryptoProC, "1.2.643.2.2.31.3"},
    {icrypto::kSboxCryptoProD, "1.2.643.2.2.31.4"}, {icrypto::kSboxTc26Z, "1.2.643.7.1.2.5.1.1"},
};

using testgost::encryptBlock;

// One CBC block under a zero IV is the bare block encryption.
TEST_F(GostEngineIntegration, BlockMatchesForEveryCipherSet) {
    const Bytes zeroIv(8, 0);
    for (const auto& set : kCipherSets) {
        gostpeer::setCipherParams(set.oid);
        const Gost28147 cipher(set.sboxSet);
        for (int round = 0; round < 16; ++round) {
            const Bytes key = random(32);
            const Bytes block = random(8);
            EXPECT_EQ(encryptBlock(cipher, key, block),
                      gostpeer::cipher(NID_gost89_cbc, key, zeroIv, block))
                << set.oid;
        }
    }
}

TEST_F(GostEngineIntegration, CounterModeMatchesBelowTheKeyMeshingPoint) {
    struct Mode {
        int nid;
        int sboxSet;
    };
    for (const Mode mode : {Mode{NID_gost89_cnt, icrypto::kSboxCryptoProA},
                            Mode{NID_gost89_cnt_12, icrypto::kSboxTc26Z}}) {
        const Gost28147 cipher(mode.sboxSet);
        for (int round = 0; round < 30; ++round) {
            const Bytes key = random(32);
            const Bytes iv = random(8);
            const Bytes data = random(rng_() % 1024);
            icrypto::Gost28147Ctr ours(cipher, iv, key);
            EXPECT_EQ(ours.transform(data), gostpeer::cipher(mode.nid, key, iv, data))
                << mode.nid << " size " << data.size();
        }
    }
}

// "gost89" is CFB with CryptoPro key meshing; messages of several KiB cross
// the meshing point a few times, also when fed in uneven pieces.
TEST_F(GostEngineIntegration, CfbWithKeyMeshingMatchesAcrossMeshingPoints) {
    gostpeer::setCipherParams(kCryptoProA);
    const Gost28147 cipher(icrypto::kSboxCryptoProA);
    for (const size_t size : {1u, 1023u, 1024u, 1025u, 4096u, 7777u}) {
        const Bytes key = random(32);
        const Bytes iv = random(8);
        const Bytes data = random(size);
        const Bytes expected = gostpeer::cipher(NID_id_Gost28147_89, key, iv, data);
        icrypto::Gost28147Cfb ours(cipher, iv, key, false, true);
        Bytes encrypted;
        for (size_t offset = 0; offset < data.size();) {
            const size_t piece = std::min<size_t>(data.size() - offset, 1 + rng_() % 700);
            const Bytes part =
                ours.transform(Bytes(data.begin() + static_cast<long>(offset),
                                     data.begin() + static_cast<long>(offset + piece)));
            encrypted.insert(encrypted.end(), part.begin(), part.end());
            offset += piece;
        }
        EXPECT_EQ(encrypted, expected) << "size " << size;
        icrypto::Gost28147Cfb back(cipher, iv, key, true, true);
        EXPECT_EQ(back.transform(expected), data) << "size " << size;
    }
}

// Messages of one block or less are left out: the engine then folds in an
// extra zero block, which a single-block MAC here does not.
TEST_F(GostEngineIntegration, MacMatchesOnMessagesOfMoreThanOneBlock) {
    const Gost28147 cipher(icrypto::kSboxCryptoProA);
    for (int round = 0; round < 40; ++round) {
        const Bytes key = random(32);
        const Bytes data = random(9 + rng_() % 1015);
        icrypto::Gost28147Mac ours(cipher, key);
        ours.update(data);
        EXPECT_EQ(ours.final(), gostpeer::mac(key, data)) << "size " << data.size();
    }
}

TEST_F(GostEngineIntegration, CryptoProHashMatches) {
    const Gost28147 cipher(icrypto::kSboxHashCryptoPro);
    icrypto::Gost3411 ours(cipher, Bytes(32, 0));
    for (size_t size : {0u, 1u, 31u, 32u, 33u, 64u, 100u, 1000u, 4096u, 5000u}) {
        const Bytes data = random(size);
        ours.update(data);
        EXPECT_EQ(ours.final(false), gostpeer::digest(NID_id_GostR3411_94, data))
            << "size " << size;
    }
    for (int round = 0; round < 20; ++round) {
        const Bytes data = random(rng_() % 3000);
        ours.update(data);
        EXPECT_EQ(ours.final(false), gostpeer::digest(NID_id_GostR3411_94, data))
            << "size " << data.size();
    }
}

}  // namespace

}  // namespace gost_openssl_test
