/*
 * Checks the GOST 28147-89 objects in three ways: against single-block helpers and hand-run
 * rounds, against themselves with the data cut differently, and against the OpenSSL GOST engine.
 * Small helpers build a freshly keyed object and feed it data in pieces, so a test compares whole
 * outputs while the calls underneath vary. Random data comes from generators with fixed seeds, so
 * a failing input comes back on the next run. The engine comparison sits in a fixture that first
 * loads the engine and selects its S-box set.
 */
#include "pkcs11-module/core/gost28147_contexts.h"

#include <gtest/gtest.h>

#include <random>
#include <span>

#include "pki/crypto/gost28147_rounds.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/testing/gost28147_test_support.h"

namespace {

using namespace kamvo;

// An index in the 1..8 numbering of gost28147SboxSet. It must name the same set as the one SetUp
// selects in the engine, or the integration results would differ.
constexpr uint32_t kCryptoProA = 3;

Bytes randomBytes(std::mt19937& random, size_t size) {
    Bytes data(size);
    for (auto& b : data) {
        b = static_cast<uint8_t>(random());
    }
    return data;
}

// Runs data through a mode in pieces cut at the given points.
Bytes inPieces(CipherMode& mode, const Bytes& data, std::vector<size_t> cuts) {
    Bytes out(data.size());
    size_t from = 0;
    // The end of the data is added as the last cut, so no cuts means one call. Cuts {3, 12} on 20
    // bytes give pieces of 3, 9 and 8. They must not decrease, since to - from is unsigned.
    cuts.push_back(data.size());
    for (size_t to : cuts) {
        EXPECT_EQ(mode.process(std::span(data).subspan(from, to - from),
                               std::span(out).subspan(from, to - from))
                      .status(),
                  kStatusOk);
        from = to;
    }
    return out;
}

std::unique_ptr<CipherMode> keyed(Result<std::unique_ptr<CipherMode>> made) {
    EXPECT_EQ(made.status(), kStatusOk);
    return std::move(made.value());
}

// A counter stream keeps its position, so a second run on one object would continue the first.
// Tests that compare two runs therefore build an object for each.
struct Cnt {
    std::unique_ptr<CipherMode> mode;
    Cnt(const Bytes& key, const Bytes& iv, bool meshing, uint32_t set = kCryptoProA)
        : mode(keyed(Gost28147Counter::make(gost28147SboxSet(set), iv, key, meshing))) {}
    Bytes run(const Bytes& data, std::vector<size_t> cuts = {}) {
        return inPieces(*mode, data, std::move(cuts));
    }
};

// As with Cnt, one object stands for one stream; direction 0 encrypts and 1 decrypts.
struct Cfb {
    std::unique_ptr<CipherMode> mode;
    Cfb(const Bytes& key, const Bytes& iv, uint32_t direction, bool meshing)
        : mode(keyed(
              Gost28147Cfb::make(gost28147SboxSet(kCryptoProA), direction, iv, key, meshing))) {}
    Bytes run(const Bytes& data, std::vector<size_t> cuts = {}) {
        return inPieces(*mode, data, std::move(cuts));
    }
};

Bytes macOf(const Bytes& key, const Bytes& data, bool meshing, std::vector<size_t> cuts = {}) {
    auto made = kamvo::Gost28147Mac::make(gost28147SboxSet(kCryptoProA), key, meshing);
    EXPECT_EQ(made.status(), kStatusOk);
    size_t from = 0;
    // Cuts work as in inPieces. For empty data without cuts this still makes one update, of zero
    // bytes, before final.
    cuts.push_back(data.size());
    for (size_t to : cuts) {
        EXPECT_EQ(made.value()->update(std::span(data).subspan(from, to - from)), kStatusOk);
        from = to;
    }
    Bytes mac(4);
    EXPECT_EQ(made.value()->final(mac), kStatusOk);
    return mac;
}

TEST(Gost28147ContextsTest, EcbEncryptsBlockByBlockAndDecryptsBack) {
    std::mt19937 random(89);
    const Bytes key = randomBytes(random, 32);
    const Bytes data = randomBytes(random, 40);  // five blocks: one triple and two left
    // Set 2 has to hold the same rows as kSboxCipherTest, which the reference encryption below
    // uses.
    const auto encrypt = keyed(Gost28147Ecb::make(gost28147SboxSet(2), 0, key));
    const auto decrypt = keyed(Gost28147Ecb::make(gost28147SboxSet(2), 1, key));
    Bytes out(data.size());
    ASSERT_EQ(encrypt->process(data, out).status(), kStatusOk);
    // Each of the five blocks is compared with a lone block encryption, which shows that no block
    // depends on its neighbours or on its place in a batch.
    for (size_t b = 0; b < 5; ++b) {
        const Bytes block(data.begin() + 8 * b, data.begin() + 8 * b + 8);
        EXPECT_EQ(Bytes(out.begin() + 8 * b, out.begin() + 8 * b + 8),
                  testgost::encryptBlock(icrypto::kSboxCipherTest, key, block))
            << b;
    }
    // Input and output are the very same buffer, the one kind of overlap that is allowed.
    ASSERT_EQ(decrypt->process(out, out).status(), kStatusOk);
    EXPECT_EQ(out, data);

    const std::span<uint8_t> buffer(out);
    // 12 bytes are a block and a half and are refused; the empty input on the next line succeeds.
    // The third call reads bytes 0..15 and writes 8..23, so 8 bytes are shared.
    EXPECT_EQ(encrypt->process(std::span(data).first(12), buffer).status(), kCoreBadDataLength);
    EXPECT_EQ(encrypt->process({}, buffer).status(), kStatusOk);
    EXPECT_EQ(encrypt->process(buffer.first(16), buffer.subspan(8, 16)).status(),
              kCoreBuffersOverlap);
    EXPECT_EQ(Gost28147Ecb::make(nullptr, 0, key).status(), kCoreBadHandle);
    EXPECT_EQ(Gost28147Ecb::make(gost28147SboxSet(2), 0, std::span(key).first(16)).status(),
              kCoreBadHandle);
}

TEST(Gost28147ContextsTest, StreamModesCarryTheirStateAcrossCalls) {
    std::mt19937 random(5830);
    const Bytes key = randomBytes(random, 32);
    const Bytes iv = randomBytes(random, 8);
    const Bytes data = randomBytes(random, 20);
    // Pieces of 3, 9 and 8 bytes end inside the first and second blocks, so the unused part of a
    // gamma block has to survive between calls for the outputs to agree.
    EXPECT_EQ(Cnt(key, iv, 0).run(data, {3, 12}), Cnt(key, iv, 0).run(data));
    const Bytes cipher = Cfb(key, iv, 0, 0).run(data);
    EXPECT_EQ(Cfb(key, iv, 0, 0).run(data, {3, 12}), cipher);

    // Decryption in place; a buffer shifted by one byte is refused.
    Cfb decrypt(key, iv, 1, 0);
    Bytes buffer = cipher;
    ASSERT_EQ(decrypt.mode->process(buffer, buffer).status(), kStatusOk);
    EXPECT_EQ(buffer, data);
    // One byte more than the data, so 20 bytes can be read from offset 0 and written from offset
    // 1.
    Bytes wide(21);
    const std::span<uint8_t> shifted(wide);
    EXPECT_EQ(decrypt.mode->process(shifted.first(20), shifted.subspan(1)).status(),
              kCoreBuffersOverlap);
    Cnt counter(key, iv, false);
    EXPECT_EQ(counter.mode->process(shifted.first(20), shifted.subspan(1)).status(),
              kCoreBuffersOverlap);

    // Nothing is made without its IV.
    EXPECT_EQ(Gost28147Cfb::make(gost28147SboxSet(1), 0, {}, key, false).status(), kCoreBadHandle);
    EXPECT_EQ(Gost28147Counter::make(gost28147SboxSet(1), {}, key, false).status(), kCoreBadHandle);
}

TEST(Gost28147ContextsTest, MeshingChangesTheKeyAfter1024BytesOnlyWhenSwitchedOn) {
    std::mt19937 random(4357);
    const Bytes key = randomBytes(random, 32);
    const Bytes iv = randomBytes(random, 8);
    // 1024 bytes up to the meshing point and two blocks after it.
    const Bytes data = randomBytes(random, 1040);
    const Bytes plain = Cnt(key, iv, 0).run(data);
    const Bytes meshed = Cnt(key, iv, 1).run(data);
    // The two streams must agree up to byte 1023, as the key is still the same, and differ
    // somewhere in the last 16 bytes.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 1024, meshed.begin()));
    EXPECT_FALSE(std::equal(plain.begin() + 1024, plain.end(), meshed.begin() + 1024));
}

TEST(Gost28147ContextsTest, MacFoldsWholeBlocksAndPadsTheLastWithZeros) {
    std::mt19937 random(28147);
    const Bytes key = randomBytes(random, 32);
    Bytes block = randomBytes(random, 8);
    EXPECT_EQ(macOf(key, {}, 0), Bytes(4, 0));

    icrypto::Gost28147Tables tables;
    kamvo::gost28147ExpandSbox(gost28147SboxSet(kCryptoProA), tables);
    // The MAC cycle has 16 rounds and takes the key words in order twice: entries 0..7 and 8..15
    // are both words 0..7.
    uint32_t schedule[16];
    uint32_t words[8];
    icrypto::detail::loadKey(key.data(), words);
    for (int i = 0; i < 16; ++i) {
        schedule[i] = words[i % 8];
    }
    // The MAC state starts at zero, so adding the first block by XOR leaves the block itself, and
    // it can be loaded straight into the two halves.
    uint32_t n1 = icrypto::detail::loadLe32(block.data());
    uint32_t n2 = icrypto::detail::loadLe32(block.data() + 4);
    icrypto::detail::macCycle(tables, schedule, n1, n2);
    Bytes expected(4);
    // The 4-byte MAC is the first half after the cycle, stored little-endian.
    icrypto::detail::storeLe32(expected.data(), n1);
    EXPECT_EQ(macOf(key, block, 0), expected);

    // A ninth byte is a second block padded with zeros.
    Bytes nine = block;
    // Nine bytes, and the same nine followed by seven zeros, must give one MAC.
    nine.push_back(0x5A);
    Bytes padded = nine;
    padded.resize(16, 0);
    EXPECT_EQ(macOf(key, nine, 0), macOf(key, padded, 0));
}

TEST(Gost28147ContextsTest, KeyWrapRoundTripsAndChecksItsMac) {
    std::mt19937 random(4357);
    const Bytes kek = randomBytes(random, 32);
    const Bytes key = randomBytes(random, 32);
    const Bytes ukm = randomBytes(random, 8);
    uint8_t wrapped[kGost28147WrappedSize];
    ASSERT_EQ(gost28147KeyWrap(gost28147SboxSet(kCryptoProA), kek.data(), key.data(), ukm.data(),
                               wrapped),
              kStatusOk);
    EXPECT_TRUE(std::equal(ukm.begin(), ukm.end(), wrapped));
    Bytes unwrapped(32);
    ASSERT_EQ(
        gost28147KeyUnwrap(gost28147SboxSet(kCryptoProA), kek.data(), wrapped, unwrapped.data()),
        kStatusOk);
    EXPECT_EQ(unwrapped, key);
    // One position from each part of the record: 0 lies in 0..7, 20 in 8..39 and 43 in 40..43.
    for (size_t changed : {0u, 20u, 43u}) {  // UKM, encrypted key, MAC
        uint8_t damaged[kGost28147WrappedSize];
        std::memcpy(damaged, wrapped, sizeof damaged);
        damaged[changed] ^= 1;
        // The 0xEE fill makes any write to the output visible; on a mismatch the buffer must come
        // back unchanged.
        Bytes untouched(32, 0xEE);
        EXPECT_EQ(gost28147KeyUnwrap(gost28147SboxSet(kCryptoProA), kek.data(), damaged,
                                     untouched.data()),
                  kCoreUnwrapMacMismatch)
            << changed;
        EXPECT_EQ(untouched, Bytes(32, 0xEE));
    }
}

class Gost28147ContextsIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(gostpeer::engine(), nullptr) << "the OpenSSL GOST engine does not load";
        // The ciphers compared below depend on the S-box set, so the engine is switched to the set
        // that kCryptoProA names.
        gostpeer::setCipherParams("1.2.643.2.2.31.1");
    }
    std::mt19937 random_{1989};
    // Picks two sorted cut points below size. They may be equal or zero, which produces empty
    // pieces, so zero-length calls in the middle of a stream are covered too.
    std::vector<size_t> cuts(size_t size) {
        if (size == 0) {
            return {};
        }
        size_t a = random_() % size;
        size_t b = random_() % size;
        return {std::min(a, b), std::max(a, b)};
    }
};

// The engine meshes the key of CryptoPro-A for its CFB and counter ciphers
// and its MAC, so meshing is on here, below and above 1 KiB.
TEST_F(Gost28147ContextsIntegration, CfbCounterAndMacMatchTheEngineWithMeshing) {
    // 1023, 1024 and 1025 sit around the first meshing point; 3000 passes two such points and 5001
    // passes four.
    for (size_t size : {1u, 8u, 100u, 1023u, 1024u, 1025u, 3000u, 5001u}) {
        const Bytes key = randomBytes(random_, 32);
        const Bytes iv = randomBytes(random_, 8);
        const Bytes data = randomBytes(random_, size);
        const Bytes cfb = gostpeer::cipher(NID_id_Gost28147_89, key, iv, data);
        EXPECT_EQ(Cfb(key, iv, 0, 1).run(data, cuts(size)), cfb) << size;
        // Decryption starts from the engine's ciphertext and not from our own, so a mistake shared
        // by both directions cannot cancel out.
        EXPECT_EQ(Cfb(key, iv, 1, 1).run(cfb, cuts(size)), data) << size;
        EXPECT_EQ(Cnt(key, iv, 1).run(data, cuts(size)),
                  gostpeer::cipher(NID_gost89_cnt, key, iv, data))
            << size;
        // Sizes 1 and 8 are left out of the MAC comparison; a one-block MAC is checked against
        // macCycle in an earlier test.
        if (size > 8) {
            EXPECT_EQ(macOf(key, data, 1, cuts(size)), gostpeer::mac(key, data)) << size;
        }
    }
}

}  // namespace
