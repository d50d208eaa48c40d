#include "pkcs11-module/core/gost3413_contexts.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "pki/crypto/gost_engine_peer.h"
#include "pki/testing/test_hex.h"

namespace {

using namespace kamvo;
using testhex::fromHex;
using testhex::toHex;

using Process = std::function<Status(const uint8_t*, uint8_t*, size_t)>;

// Runs data through a process function in pieces cut at the given points.
Bytes run(const Process& process, const Bytes& data, std::vector<size_t> cuts = {}) {
    Bytes out(data.size());
    size_t from = 0;
    cuts.push_back(data.size());
    for (size_t to : cuts) {
        if (to > from) {
            EXPECT_EQ(process(data.data() + from, out.data() + from, to - from), kCoreOk);
        }
        from = to;
    }
    return out;
}

// A context of one kind, freed at the end of the scope.
template <typename Context>
struct Owned {
    Context* context;
    void (*release)(Context*);
    ~Owned() { release(context); }
};

enum class Mode { Ecb, Cbc, Cfb, Ofb, Ctr };

// One encryption or decryption through a fresh Kuznyechik or Magma context.
struct BlockRun {
    bool kuznyechik;
    Mode mode;
    uint32_t direction;
    Bytes key;
    Bytes iv;

    Bytes operator()(const Bytes& data, std::vector<size_t> cuts = {}) const {
        return kuznyechik ? kuznyechikRun(data, cuts) : magmaRun(data, cuts);
    }

    Bytes kuznyechikRun(const Bytes& data, const std::vector<size_t>& cuts) const;
    Bytes magmaRun(const Bytes& data, const std::vector<size_t>& cuts) const;
};

Bytes BlockRun::kuznyechikRun(const Bytes& data, const std::vector<size_t>& cuts) const {
    switch (mode) {
        case Mode::Ecb: {
            Owned<KuznyechikContext> c{kuznyechikEcbNew(), kuznyechikEcbFree};
            EXPECT_EQ(kuznyechikEcbInit(c.context, direction, key.data()), kCoreOk);
            return run([&](auto in, auto out,
                           auto n) { return kuznyechikEcbProcess(c.context, in, out, n); },
                       data, cuts);
        }
        case Mode::Cbc: {
            Owned<KuznyechikContext> c{kuznyechikCbcNew(), kuznyechikCbcFree};
            EXPECT_EQ(kuznyechikCbcInit(c.context, direction, iv.data(), iv.size(), key.data()),
                      kCoreOk);
            return run([&](auto in, auto out,
                           auto n) { return kuznyechikCbcProcess(c.context, in, out, n); },
                       data, cuts);
        }
        case Mode::Cfb: {
            Owned<KuznyechikContext> c{kuznyechikCfbNew(), kuznyechikCfbFree};
            EXPECT_EQ(kuznyechikCfbInit(c.context, direction, iv.data(), iv.size(), key.data()),
                      kCoreOk);
            return run([&](auto in, auto out,
                           auto n) { return kuznyechikCfbProcess(c.context, in, out, n); },
                       data, cuts);
        }
        case Mode::Ofb: {
            Owned<KuznyechikContext> c{kuznyechikOfbNew(), kuznyechikOfbFree};
            EXPECT_EQ(kuznyechikOfbInit(c.context, iv.data(), iv.size(), key.data()), kCoreOk);
            return run([&](auto in, auto out,
                           auto n) { return kuznyechikOfbProcess(c.context, in, out, n); },
                       data, cuts);
        }
        case Mode::Ctr: {
            Owned<KuznyechikContext> c{kuznyechikCtrNew(), kuznyechikCtrFree};
            EXPECT_EQ(kuznyechikCtrInit(c.context, iv.data(), key.data()), kCoreOk);
            return run([&](auto in, auto out,
                           auto n) { return kuznyechikCtrProcess(c.context, in, out, n); },
                       data, cuts);
        }
    }
    return {};
}

Bytes BlockRun::magmaRun(const Bytes& data, const std::vector<size_t>& cuts) const {
    switch (mode) {
        case Mode::Ecb: {
            Owned<MagmaContext> c{magmaEcbNew(), magmaEcbFree};
            EXPECT_EQ(magmaEcbInit(c.context, direction, key.data()), kCoreOk);
            return run(
                [&](auto in, auto out, auto n) { return magmaEcbProcess(c.context, in, out, n); },
                data, cuts);
        }
        case Mode::Cbc: {
            Owned<MagmaContext> c{magmaCbcNew(), magmaCbcFree};
            EXPECT_EQ(magmaCbcInit(c.context, direction, iv.data(), iv.size(), key.data()),
                      kCoreOk);
            return run(
                [&](auto in, auto out, auto n) { return magmaCbcProcess(c.context, in, out, n); },
                data, cuts);
        }
        case Mode::Cfb: {
            Owned<MagmaContext> c{magmaCfbNew(), magmaCfbFree};
            EXPECT_EQ(magmaCfbInit(c.context, direction, iv.data(), iv.size(), key.data()),
                      kCoreOk);
            return run(
                [&](auto in, auto out, auto n) { return magmaCfbProcess(c.context, in, out, n); },
                data, cuts);
        }
        case Mode::Ofb: {
            Owned<MagmaContext> c{magmaOfbNew(), magmaOfbFree};
            EXPECT_EQ(magmaOfbInit(c.context, iv.data(), iv.size(), key.data()), kCoreOk);
            return run(
                [&](auto in, auto out, auto n) { return magmaOfbProcess(c.context, in, out, n); },
                data, cuts);
        }
        case Mode::Ctr: {
            Owned<MagmaContext> c{magmaCtrNew(), magmaCtrFree};
            EXPECT_EQ(magmaCtrInit(c.context, iv.data(), key.data()), kCoreOk);
            return run(
                [&](auto in, auto out, auto n) { return magmaCtrProcess(c.context, in, out, n); },
                data, cuts);
        }
    }
    return {};
}

Bytes kuznyechikMac(const Bytes& key, const Bytes& data, std::vector<size_t> cuts = {}) {
    Owned<KuznyechikMacContext> c{kuznyechikMacNew(), kuznyechikMacFree};
    EXPECT_EQ(kuznyechikMacInit(c.context, key.data()), kCoreOk);
    size_t from = 0;
    cuts.push_back(data.size());
    for (size_t to : cuts) {
        EXPECT_EQ(kuznyechikMacUpdate(c.context, data.data() + from, to - from), kCoreOk);
        from = to;
    }
    Bytes mac(8);
    EXPECT_EQ(kuznyechikMacFinal(c.context, mac.data()), kCoreOk);
    return mac;
}

Bytes magmaMac(const Bytes& key, const Bytes& data, std::vector<size_t> cuts = {}) {
    Owned<MagmaMacContext> c{magmaMacNew(), magmaMacFree};
    EXPECT_EQ(magmaMacInit(c.context, key.data()), kCoreOk);
    size_t from = 0;
    cuts.push_back(data.size());
    for (size_t to : cuts) {
        EXPECT_EQ(magmaMacUpdate(c.context, data.data() + from, to - from), kCoreOk);
        from = to;
    }
    Bytes mac(4);
    EXPECT_EQ(magmaMacFinal(c.context, mac.data()), kCoreOk);
    return mac;
}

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

TEST(Gost3413ContextsTest, PiecesEqualOneCallAndBuffersMayCoincide) {
    std::mt19937 random(3413);
    Bytes data(100);
    for (auto& b : data) {
        b = static_cast<uint8_t>(random());
    }
    const Bytes iv(32, 0x5C);
    for (bool kuznyechik : {true, false}) {
        for (Mode mode : {Mode::Cfb, Mode::Ofb, Mode::Ctr}) {
            const BlockRun encrypt{kuznyechik, mode, 0, kKuznyechikKey, iv};
            EXPECT_EQ(encrypt(data, {5, 24, 25, 77}), encrypt(data)) << int(mode);
        }
        const size_t n = kuznyechik ? 16 : 8;
        const Bytes blocks(data.begin(), data.begin() + 4 * n);
        const BlockRun cbc{kuznyechik, Mode::Cbc, 0, kKuznyechikKey, iv};
        EXPECT_EQ(cbc(blocks, {n, 3 * n}), cbc(blocks));
    }
    // In-place CBC decryption with a two-block register.
    const Bytes plain(data.begin(), data.begin() + 64);
    Bytes buffer = BlockRun{true, Mode::Cbc, 0, kKuznyechikKey, iv}(plain);
    KuznyechikContext* cbc = kuznyechikCbcNew();
    ASSERT_EQ(kuznyechikCbcInit(cbc, 1, iv.data(), 32, kKuznyechikKey.data()), kCoreOk);
    ASSERT_EQ(kuznyechikCbcProcess(cbc, buffer.data(), buffer.data(), 64), kCoreOk);
    EXPECT_EQ(buffer, plain);
    EXPECT_EQ(kuznyechikCbcProcess(cbc, buffer.data(), buffer.data() + 1, 32), kCoreBuffersOverlap);
    kuznyechikCbcFree(cbc);
}

TEST(Gost3413ContextsTest, CounterAndFeedbackRegistersStartAsTheStandardSays) {
    // Magma CTR: the first counter is the IV and four zero bytes.
    const Bytes iv4 = fromHex("12345678");
    const Bytes zeros(8, 0);
    Bytes first = BlockRun{false, Mode::Ecb, 0, kMagmaKey, {}}(fromHex("1234567800000000"));
    EXPECT_EQ((BlockRun{false, Mode::Ctr, 0, kMagmaKey, iv4}(zeros)), first);
    // Kuznyechik CFB with a 32-byte IV: the first two gamma blocks are E of
    // its two halves.
    const Bytes iv(32, 0xA7);
    const Bytes halves = BlockRun{true, Mode::Ecb, 0, kKuznyechikKey, {}}(iv);
    EXPECT_EQ((BlockRun{true, Mode::Cfb, 0, kKuznyechikKey, iv}(Bytes(32, 0))), halves);
}

TEST(Gost3413ContextsTest, RefusedLengthsAndArguments) {
    uint8_t buffer[64] = {};
    KuznyechikContext* ecb = kuznyechikEcbNew();
    EXPECT_EQ(kuznyechikEcbProcess(ecb, buffer, buffer, 16), kCoreBadHandle);  // not ready
    ASSERT_EQ(kuznyechikEcbInit(ecb, 0, kKuznyechikKey.data()), kCoreOk);
    EXPECT_EQ(kuznyechikEcbProcess(ecb, buffer, buffer, 0), kCoreBadDataLength);
    EXPECT_EQ(kuznyechikEcbProcess(ecb, buffer, buffer, 24), kCoreBadDataLength);
    // A record of another kind is neither used nor freed.
    EXPECT_EQ(kuznyechikCtrProcess(ecb, buffer, buffer, 16), kCoreBadHandle);
    kuznyechikCtrFree(ecb);
    EXPECT_EQ(kuznyechikEcbProcess(ecb, buffer, buffer, 16), kCoreOk);
    kuznyechikEcbFree(ecb);

    MagmaContext* magma = magmaEcbNew();
    ASSERT_EQ(magmaEcbInit(magma, 0, kMagmaKey.data()), kCoreOk);
    EXPECT_EQ(magmaEcbProcess(magma, buffer, buffer, 0), kCoreOk);
    magmaEcbFree(magma);

    KuznyechikContext* ctr = kuznyechikCtrNew();
    ASSERT_EQ(kuznyechikCtrInit(ctr, buffer, kKuznyechikKey.data()), kCoreOk);
    EXPECT_EQ(kuznyechikCtrProcess(ctr, buffer, buffer, 0), kCoreBadHandle);
    kuznyechikCtrFree(ctr);

    MagmaContext* cbc = magmaCbcNew();
    EXPECT_EQ(magmaCbcInit(cbc, 0, buffer, 0, kMagmaKey.data()), kCoreBadHandle);
    EXPECT_EQ(magmaCbcInit(cbc, 0, buffer, 12, kMagmaKey.data()), kCoreBadHandle);
    ASSERT_EQ(magmaCbcInit(cbc, 0, buffer, 16, kMagmaKey.data()), kCoreOk);
    EXPECT_EQ(magmaCbcProcess(cbc, buffer, buffer, 0), kCoreBadDataLength);
    EXPECT_EQ(magmaCbcProcess(cbc, buffer, buffer, 15), kCoreBadDataLength);
    magmaCbcFree(cbc);

    KuznyechikContext* cfb = kuznyechikCfbNew();
    EXPECT_EQ(kuznyechikCfbInit(cfb, 0, buffer, 15, kKuznyechikKey.data()), kCoreBadHandle);
    EXPECT_EQ(kuznyechikCfbInit(cfb, 0, buffer, 17, kKuznyechikKey.data()), kCoreOk);
    kuznyechikCfbFree(cfb);
}

TEST(Gost3413ContextsTest, MacUsesK1ForWholeBlocksAndK2OtherwiseOverEveryByte) {
    Bytes message(33, 0x3C);
    for (size_t length : {16u, 17u, 33u}) {
        const Bytes data(message.begin(), message.begin() + length);
        const Bytes mac = kuznyechikMac(kKuznyechikKey, data);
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
        ASSERT_NE(gostpeer::engine(), nullptr) << "the OpenSSL GOST engine does not load";
    }
    Bytes random(size_t size) {
        Bytes data(size);
        for (auto& b : data) {
            b = static_cast<uint8_t>(rng_());
        }
        return data;
    }
    std::vector<size_t> cuts(size_t size, size_t unit) {
        size_t a = (rng_() % (size / unit + 1)) * unit;
        size_t b = (rng_() % (size / unit + 1)) * unit;
        return {std::min(a, b), std::max(a, b)};
    }
    std::mt19937 rng_{7801};
};

TEST_F(Gost3413ContextsIntegration, ModesAndMacsMatchTheEngine) {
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
        for (size_t blocks : {1u, 3u, 70u}) {
            const Bytes key = random(32);
            const Bytes iv = random(peer.ivSize);
            const size_t size = blocks * n - (peer.wholeBlocks ? 0 : rng_() % n);
            const Bytes data = random(size);
            const Bytes expected = gostpeer::cipher(peer.nid, key, iv, data);
            const BlockRun ours{peer.kuznyechik, peer.mode, 0, key, iv};
            EXPECT_EQ(ours(data, cuts(size, peer.wholeBlocks ? n : 1)), expected)
                << peer.nid << " size " << size;
        }
    }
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
