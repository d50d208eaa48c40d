/*
 * Checks the Kuznyechik and Magma modes and MACs against the published examples of the standard,
 * against themselves when data is cut into pieces, and against the OpenSSL GOST engine on random
 * input. A mode is chosen by an enum value and built by make, BlockRun wraps one fresh mode per
 * call, and run feeds it the data piece by piece; macOf does the same for the MACs through update
 * and final. As every BlockRun call starts again from the IV, two calls on the same data can be
 * compared directly. Refused arguments are tested on the classes themselves, without these
 * helpers.
 */
#include "pkcs11-module/core/gost3413_contexts.h"

#include <gtest/gtest.h>

#include <random>
#include <span>

#include "pki/crypto/gost_engine_peer.h"
#include "pki/testing/test_hex.h"

namespace {

using namespace kamvo;
using testhex::fromHex;
using testhex::toHex;

// Runs data through a mode in pieces cut at the given points.
Bytes run(CipherMode& mode, const Bytes& data, std::vector<size_t> cuts = {}) {
    // Cuts are offsets from the start of the data and must not decrease. With 100 bytes, cuts 5,
    // 24, 25, 77 give pieces of 5, 19, 1, 52 and 23 bytes, the last one coming from the size
    // appended below.
    Bytes out(data.size());
    size_t from = 0;
    cuts.push_back(data.size());
    for (size_t to : cuts) {
        // Empty pieces are skipped because most modes refuse a length of 0, and random cuts may
        // coincide or fall at either end. Empty data therefore makes no process call here.
        if (to > from) {
            EXPECT_EQ(mode.process(std::span(data).subspan(from, to - from),
                                   std::span(out).subspan(from, to - from))
                          .status(),
                      kStatusOk);
        }
        from = to;
    }
    return out;
}

// Failure messages print these as integers in this order, so "mode 3" is OFB.
enum class Mode { Ecb, Cbc, Cfb, Ofb, Ctr };

// OFB and CTR take no direction, since the same gamma is XORed both ways, and ECB takes no IV;
// those arguments are ignored here.
template <typename Cipher>
Result<std::unique_ptr<CipherMode>> make(Mode mode, uint32_t direction, const Bytes& key,
                                         const Bytes& iv) {
    switch (mode) {
        case Mode::Ecb:
            return Gost3413Ecb<Cipher>::make(direction, key);
        case Mode::Cbc:
            return Gost3413Cbc<Cipher>::make(direction, iv, key);
        case Mode::Cfb:
            return Gost3413Cfb<Cipher>::make(direction, iv, key);
        case Mode::Ofb:
            return Gost3413Ofb<Cipher>::make(iv, key);
        case Mode::Ctr:
            return Gost3413Ctr<Cipher>::make(iv, key);
    }
    // Reached only for a value outside the enum.
    return kCoreBadMode;
}

// One encryption or decryption through a fresh Kuznyechik or Magma mode.
struct BlockRun {
    bool kuznyechik;
    Mode mode;
    // 0 encrypts and anything else decrypts.
    uint32_t direction;
    Bytes key;
    Bytes iv;

    Bytes operator()(const Bytes& data, std::vector<size_t> cuts = {}) const {
        auto made = kuznyechik ? make<KuznyechikCipher>(mode, direction, key, iv)
                               : make<MagmaCipher>(mode, direction, key, iv);
        EXPECT_EQ(made.status(), kStatusOk);
        // A refused mode has already been reported above; the empty result keeps the missing
        // object from being used, and a comparison with non-empty bytes then fails too.
        return made.ok() ? run(*made.value(), data, std::move(cuts)) : Bytes{};
    }
};

// Unlike run, this passes empty pieces on, so update has to accept them without changing the MAC.
// Cuts must not decrease, as to - from is unsigned.
template <typename Mac>
Bytes macOf(const Bytes& key, const Bytes& data, std::vector<size_t> cuts) {
    auto made = Mac::make(key);
    EXPECT_EQ(made.status(), kStatusOk);
    size_t from = 0;
    cuts.push_back(data.size());
    for (size_t to : cuts) {
        EXPECT_EQ(made.value()->update(std::span(data).subspan(from, to - from)), kStatusOk);
        from = to;
    }
    Bytes mac(made.value()->length());
    EXPECT_EQ(made.value()->final(mac), kStatusOk);
    return mac;
}

Bytes kuznyechikMac(const Bytes& key, const Bytes& data, std::vector<size_t> cuts = {}) {
    return macOf<KuznyechikMac>(key, data, std::move(cuts));
}

Bytes magmaMac(const Bytes& key, const Bytes& data, std::vector<size_t> cuts = {}) {
    return macOf<MagmaMac>(key, data, std::move(cuts));
}

// Both ciphers take 32-byte keys, so some tests below use this one for Magma as well.
const Bytes kKuznyechikKey =
    fromHex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
const Bytes kMagmaKey = fromHex("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

// The examples of GOST R 34.13-2015, appendix A, for every mode both ways.
TEST(Gost3413ContextsTest, StandardExamplesEncryptAndDecrypt) {
    const Bytes kuznyechikText = fromHex(
        "1122334455667700ffeeddccbbaa9988 00112233445566778899aabbcceeff0a"
        "112233445566778899aabbcceeff0a00 2233445566778899aabbcceeff0a0011");
    const Bytes magmaText =
        fromHex("92def06b3c130a59 db54c704f8189d20 4a98fb2e67a8024c 8912409b17b57e41");
    // Two Kuznyechik blocks, so the register is longer than one block and feedback reaches back
    // two blocks. The Magma IVs are two blocks for OFB and CFB and three for CBC; CTR takes half a
    // block.
    const Bytes longIv =
        fromHex("1234567890abcef0a1b2c3d4e5f0011223344556677889901213141516171819");
    const Bytes magmaIv = fromHex("1234567890abcdef234567890abcdef1");
    struct Case {
        bool kuznyechik;
        Mode mode;
        Bytes iv;
        const char* cipher;
    } cases[] = {
        {true,
         Mode::Ecb,
         {},
         "7f679d90bebc24305a468d42b9d4edcd b429912c6e0032f9285452d76718d08b"
         "f0ca33549d247ceef3f5a5313bd4b157 d0b09ccde830b9eb3a02c4c5aa8ada98"},
        {true, Mode::Ctr, fromHex("1234567890abcef0"),
         "f195d8bec10ed1dbd57b5fa240bda1b8 85eee733f6a13e5df33ce4b33c45dee4"
         "a5eae88be6356ed3d5e877f13564a3a5 cb91fab1f20cbab6d1c6d15820bdba73"},
        {true, Mode::Ofb, longIv,
         "81800a59b1842b24ff1f795e897abd95 ed5b47a7048cfab48fb521369d9326bf"
         "66a257ac3ca0b8b1c80fe7fc10288a13 203ebbc066138660a0292243f6903150"},
        {true, Mode::Cbc, longIv,
         "689972d4a085fa4d90e52e3d6d7dcc27 2826e661b478eca6af1e8e448d5ea5ac"
         "fe7babf1e91999e85640e8b0f49d90d0 167688065a895c631a2d9a1560b63970"},
        {true, Mode::Cfb, longIv,
         "81800a59b1842b24ff1f795e897abd95 ed5b47a7048cfab48fb521369d9326bf"
         "79f2a8eb5cc68d38842d264e97a238b5 4ffebecd4e922de6c75bd9dd44fbf4d1"},
        {false,
         Mode::Ecb,
         {},
         "2b073f0494f372a0 de70e715d3556e48 11d8d9e9eacfbc1e 7c68260996c67efb"},
        {false, Mode::Ctr, fromHex("12345678"),
         "4e98110c97b7b93c 3e250d93d6e85d69 136d868807b2dbef 568eb680ab52a12d"},
        {false, Mode::Ofb, magmaIv,
         "db37e0e266903c83 0d46644c1f9a089c a0f83062430e327e c824efb8bd4fdb05"},
        {false, Mode::Cbc, fromHex("1234567890abcdef234567890abcdef134567890abcdef12"),
         "96d1b05eea683919 aff76129abb937b9 5058b4a1c4bc0019 20b78b1a7cd7e667"},
        {false, Mode::Cfb, magmaIv,
         "db37e0e266903c83 0d46644c1f9a089c 24bdd2035315d38b bcc0321421075505"},
    };
    // OFB and CFB share their first two cipher blocks here, as both gammas are the encrypted
    // halves of the IV. From the third block on they part: OFB feeds back gamma, CFB feeds back
    // cipher text.
    for (const auto& c : cases) {
        const Bytes& key = c.kuznyechik ? kKuznyechikKey : kMagmaKey;
        const Bytes& text = c.kuznyechik ? kuznyechikText : magmaText;
        const Bytes cipher = fromHex(c.cipher);
        const auto what = ::testing::Message() << c.kuznyechik << " mode " << int(c.mode);
        EXPECT_EQ((BlockRun{c.kuznyechik, c.mode, 0, key, c.iv}(text)), cipher) << what;
        EXPECT_EQ((BlockRun{c.kuznyechik, c.mode, 1, key, c.iv}(cipher)), text) << what;
    }
    EXPECT_EQ(toHex(kuznyechikMac(kKuznyechikKey, kuznyechikText)), "336f4d296059fbe3");
    EXPECT_EQ(toHex(magmaMac(kMagmaKey, magmaText)), "154e7210");
}

// The fixed seed gives the same data on every run. The stream modes must keep their place inside a
// block between calls, while CBC must carry its register across whole-block calls.
TEST(Gost3413ContextsTest, PiecesEqualOneCallAndBuffersMayCoincide) {
    std::mt19937 random(3413);
    Bytes data(100);
    for (auto& b : data) {
        b = static_cast<uint8_t>(random());
    }
    // Two Kuznyechik blocks or four Magma blocks, which suits CBC, CFB and OFB of both ciphers;
    // CTR needs only half a block and accepts a longer IV.
    const Bytes iv(32, 0x5C);
    for (bool kuznyechik : {true, false}) {
        for (Mode mode : {Mode::Cfb, Mode::Ofb, Mode::Ctr}) {
            const BlockRun encrypt{kuznyechik, mode, 0, kKuznyechikKey, iv};
            // For Kuznyechik the piece from 25 to 77 finishes a started block with 7 bytes, runs
            // two whole blocks and leaves 13 bytes of the next. For Magma the cut at 24 falls on a
            // block boundary, so the one-byte piece after it needs new gamma.
            EXPECT_EQ(encrypt(data, {5, 24, 25, 77}), encrypt(data)) << int(mode);
        }
        const size_t n = kuznyechik ? 16 : 8;
        // CBC takes whole blocks only, so the cuts are multiples of n and give pieces of 1, 2 and
        // 1 blocks.
        const Bytes blocks(data.begin(), data.begin() + 4 * n);
        const BlockRun cbc{kuznyechik, Mode::Cbc, 0, kKuznyechikKey, iv};
        EXPECT_EQ(cbc(blocks, {n, 3 * n}), cbc(blocks));
    }
    // In-place CBC decryption with a two-block register.
    const Bytes plain(data.begin(), data.begin() + 64);
    // Decrypting block 3 needs cipher block 1, which the output has overwritten by then, so the
    // mode has to save cipher text in its register before writing.
    Bytes buffer = BlockRun{true, Mode::Cbc, 0, kKuznyechikKey, iv}(plain);
    auto cbc = KuznyechikCbc::make(1, iv, kKuznyechikKey);
    ASSERT_TRUE(cbc.ok());
    ASSERT_EQ(cbc.value()->process(buffer, buffer).status(), kStatusOk);
    EXPECT_EQ(buffer, plain);
    const std::span<uint8_t> whole(buffer);
    // Input covers bytes 0 to 31 and output 1 to 32. The length is whole blocks, so the refusal
    // can only come from the overlap.
    EXPECT_EQ(cbc.value()->process(whole.first(32), whole.subspan(1, 32)).status(),
              kCoreBuffersOverlap);
}

TEST(Gost3413ContextsTest, CounterAndFeedbackRegistersStartAsTheStandardSays) {
    // Magma CTR: the first counter is the IV and four zero bytes.
    const Bytes iv4 = fromHex("12345678");
    const Bytes zeros(8, 0);
    Bytes first = BlockRun{false, Mode::Ecb, 0, kMagmaKey, {}}(fromHex("1234567800000000"));
    // Encrypting zeros in a stream mode yields the gamma itself, which ECB of the expected counter
    // block must equal.
    EXPECT_EQ((BlockRun{false, Mode::Ctr, 0, kMagmaKey, iv4}(zeros)), first);
    // Kuznyechik CFB with a 32-byte IV: the first two gamma blocks are E of
    // its two halves.
    const Bytes iv(32, 0xA7);
    const Bytes halves = BlockRun{true, Mode::Ecb, 0, kKuznyechikKey, {}}(iv);
    EXPECT_EQ((BlockRun{true, Mode::Cfb, 0, kKuznyechikKey, iv}(Bytes(32, 0))), halves);
}

TEST(Gost3413ContextsTest, RefusedLengthsAndArguments) {
    uint8_t buffer[64] = {};
    const std::span<uint8_t> all(buffer);
    // Works in place, which is allowed, so a refusal here comes from the length and not from
    // overlapping buffers.
    auto status = [&](Result<std::unique_ptr<CipherMode>>& made, size_t length) {
        return made.value()->process(all.first(length), all.first(length)).status();
    };
    auto ecb = KuznyechikEcb::make(0, kKuznyechikKey);
    ASSERT_TRUE(ecb.ok());
    EXPECT_EQ(status(ecb, 0), kCoreBadDataLength);
    EXPECT_EQ(status(ecb, 24), kCoreBadDataLength);
    // The empty span is a buffer too short for the result and is answered as such, not as a
    // missing buffer.
    EXPECT_EQ(ecb.value()->process(all.first(16), {}).status(), kCoreBufferTooSmall);
    EXPECT_EQ(KuznyechikEcb::make(0, {}).status(), kCoreBadHandle);

    auto magma = MagmaEcb::make(0, kMagmaKey);
    ASSERT_TRUE(magma.ok());
    // Magma ECB accepts empty data where Kuznyechik refuses it, as kEcbTakesEmpty says.
    EXPECT_EQ(status(magma, 0), kStatusOk);

    auto ctr = KuznyechikCtr::make(all.first(8), kKuznyechikKey);
    ASSERT_TRUE(ctr.ok());
    // The stream modes answer a zero length with kCoreBadHandle, while CBC and Kuznyechik ECB use
    // kCoreBadDataLength.
    EXPECT_EQ(status(ctr, 0), kCoreBadHandle);
    EXPECT_EQ(KuznyechikCtr::make(all.first(7), kKuznyechikKey).status(), kCoreBadHandle);

    EXPECT_EQ(MagmaCbc::make(0, {}, kMagmaKey).status(), kCoreBadHandle);
    EXPECT_EQ(MagmaCbc::make(0, all.first(12), kMagmaKey).status(), kCoreBadHandle);
    auto cbc = MagmaCbc::make(0, all.first(16), kMagmaKey);
    ASSERT_TRUE(cbc.ok());
    EXPECT_EQ(status(cbc, 0), kCoreBadDataLength);
    EXPECT_EQ(status(cbc, 15), kCoreBadDataLength);

    EXPECT_EQ(KuznyechikCfb::make(0, all.first(15), kKuznyechikKey).status(), kCoreBadHandle);
    // CFB needs an IV of at least one block but not a multiple of it, so 17 passes. OFB below
    // refuses 24, which is one and a half blocks.
    EXPECT_TRUE(KuznyechikCfb::make(0, all.first(17), kKuznyechikKey).ok());
    EXPECT_EQ(KuznyechikOfb::make(all.first(24), kKuznyechikKey).status(), kCoreBadHandle);

    EXPECT_EQ(KuznyechikMac::make({}).status(), kCoreBadHandle);
    auto mac = MagmaMac::make(kMagmaKey);
    ASSERT_TRUE(mac.ok());
    // The Magma MAC is 4 bytes, and a shorter buffer gets kCoreBadHandle here, not the
    // kCoreBufferTooSmall of the cipher modes.
    EXPECT_EQ(mac.value()->final(all.first(3)), kCoreBadHandle);
}

// A length of 16 ends in a whole block, while 17 and 33 leave one byte to be padded.
TEST(Gost3413ContextsTest, MacUsesK1ForWholeBlocksAndK2OtherwiseOverEveryByte) {
    Bytes message(33, 0x3C);
    for (size_t length : {16u, 17u, 33u}) {
        const Bytes data(message.begin(), message.begin() + length);
        const Bytes mac = kuznyechikMac(kKuznyechikKey, data);
        // The last byte arrives alone. For 17 bytes the first block is already full by then, yet
        // it must not be treated as the final one, so the choice between K1 and K2 has to wait for
        // final.
        EXPECT_EQ(kuznyechikMac(kKuznyechikKey, data, {1, length - 1}), mac);
        for (size_t i = 0; i < length; ++i) {
            Bytes changed = data;
            changed[i] ^= 0x01;
            EXPECT_NE(kuznyechikMac(kKuznyechikKey, changed), mac) << length << " byte " << i;
        }
    }
    // 16 bytes (K1) and the same 16 bytes padded to 17 with 0x80 differ.
    Bytes padded(message.begin(), message.begin() + 16);
    EXPECT_NE(kuznyechikMac(kKuznyechikKey, padded),
              kuznyechikMac(kKuznyechikKey, Bytes(message.begin(), message.begin() + 15)));
}

class Gost3413ContextsIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp stops the test body from running without the engine.
        ASSERT_NE(gostpeer::engine(), nullptr) << "the OpenSSL GOST engine does not load";
    }
    Bytes random(size_t size) {
        Bytes data(size);
        for (auto& b : data) {
            b = static_cast<uint8_t>(rng_());
        }
        return data;
    }
    // Returns two ordered offsets that are multiples of unit, from 0 up to size. With size 48 and
    // unit 16 each is one of 0, 16, 32 and 48, so equal cuts and cuts at the ends do occur.
    std::vector<size_t> cuts(size_t size, size_t unit) {
        size_t a = (rng_() % (size / unit + 1)) * unit;
        size_t b = (rng_() % (size / unit + 1)) * unit;
        return {std::min(a, b), std::max(a, b)};
    }
    // The fixed seed repeats the same keys, data and cuts on each run, so a failing case can be
    // reproduced.
    std::mt19937 rng_{7801};
};

TEST_F(Gost3413ContextsIntegration, ModesAndMacsMatchTheEngine) {
    // IVs are one block here, or half a block for CTR; longer registers are covered by the
    // standard examples.
    struct Peer {
        bool kuznyechik;
        Mode mode;
        int nid;
        size_t ivSize;
        bool wholeBlocks;
    } peers[] = {
        {true, Mode::Ecb, NID_grasshopper_ecb, 0, true},
        {true, Mode::Cbc, NID_grasshopper_cbc, 16, true},
        {true, Mode::Cfb, NID_grasshopper_cfb, 16, false},
        {true, Mode::Ofb, NID_grasshopper_ofb, 16, false},
        {true, Mode::Ctr, NID_grasshopper_ctr, 8, false},
        {false, Mode::Cbc, NID_magma_cbc, 8, true},
        {false, Mode::Ctr, NID_magma_ctr, 4, false},
    };
    for (const auto& peer : peers) {
        const size_t n = peer.kuznyechik ? 16 : 8;
        // 70 blocks exceed the CTR gamma batch of either cipher many times over, while a single
        // block stays within one batch.
        for (size_t blocks : {1u, 3u, 70u}) {
            const Bytes key = random(32);
            const Bytes iv = random(peer.ivSize);
            // Stream sizes lose 0 to n - 1 bytes: one Kuznyechik block gives 1 to 16, never the 0
            // that these modes refuse.
            const size_t size = blocks * n - (peer.wholeBlocks ? 0 : rng_() % n);
            const Bytes data = random(size);
            const Bytes expected = gostpeer::cipher(peer.nid, key, iv, data);
            const BlockRun ours{peer.kuznyechik, peer.mode, 0, key, iv};
            EXPECT_EQ(ours(data, cuts(size, peer.wholeBlocks ? n : 1)), expected)
                << peer.nid << " size " << size;
        }
    }
    // Sizes lie below, at and above a block. 16 is whole blocks for both ciphers, 8 and 1000 only
    // for Magma, so both kinds of last block occur for each MAC.
    for (size_t size : {1u, 8u, 15u, 16u, 17u, 100u, 1000u}) {
        const Bytes key = random(32);
        const Bytes data = random(size);
        EXPECT_EQ(kuznyechikMac(key, data, cuts(size, 1)),
                  gostpeer::macWith(NID_kuznyechik_mac, key, data, 8))
            << size;
        EXPECT_EQ(magmaMac(key, data, cuts(size, 1)),
                  gostpeer::macWith(NID_magma_mac, key, data, 4))
            << size;
    }
}

}  // namespace
