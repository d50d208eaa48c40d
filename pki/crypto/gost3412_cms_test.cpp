// The GOST R 34.12-2015 pieces of CMS envelopes against the published
// examples: GOST R 34.13-2015 (CTR, OMAC), R 1323565.1.017 (CTR-ACPKM) and
// R 50.1.113-2016 (KDF_TREE); KExp15 and KImp15 by their round trip.

#include "pki/crypto/gost3412_cms.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include "pki/crypto/gost3413_cmac_peer.h"
#include "pki/testing/test_hex.h"

namespace gost3412_cms_test {

namespace {

using icrypto::Gost2015Cipher;

Bytes hex(std::string_view text) {
    return testhex::fromHex(text);
}

Bytes first(const Bytes& bytes, std::size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

const Bytes kKuznyechikKey =
    hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
const Bytes kMagmaKey = hex("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const Bytes kKuznyechikText =
    hex("1122334455667700ffeeddccbbaa9988 00112233445566778899aabbcceeff0a"
        "112233445566778899aabbcceeff0a00 2233445566778899aabbcceeff0a0011");
const Bytes kMagmaText = hex("92def06b3c130a59 db54c704f8189d20 4a98fb2e67a8024c 8912409b17b57e41");

TEST(Gost2015Modes, StandardExamples) {
    const struct {
        Gost2015Cipher cipher;
        Bytes key;
        Bytes iv;
        Bytes text;
        std::size_t section;
        Bytes expected;
    } ctrCases[] = {
        {Gost2015Cipher::Kuznyechik, kKuznyechikKey, hex("1234567890abcef0"), kKuznyechikText, 0,
         hex("f195d8bec10ed1dbd57b5fa240bda1b8 85eee733f6a13e5df33ce4b33c45dee4"
             "a5eae88be6356ed3d5e877f13564a3a5 cb91fab1f20cbab6d1c6d15820bdba73")},
        {Gost2015Cipher::Magma, kMagmaKey, hex("12345678"), kMagmaText, 0,
         hex("4e98110c97b7b93c 3e250d93d6e85d69 136d868807b2dbef 568eb680ab52a12d")},
        {Gost2015Cipher::Kuznyechik, kKuznyechikKey, hex("1234567890abcef0"),
         hex("1122334455667700ffeeddccbbaa9988 00112233445566778899aabbcceeff0a"
             "112233445566778899aabbcceeff0a00 2233445566778899aabbcceeff0a0011"
             "33445566778899aabbcceeff0a001122 445566778899aabbcceeff0a00112233"
             "5566778899aabbcceeff0a0011223344"),
         32,
         hex("f195d8bec10ed1dbd57b5fa240bda1b8 85eee733f6a13e5df33ce4b33c45dee4"
             "4bceeb8f646f4c55001706275e85e800 587c4df568d094393e4834afd0805046"
             "cf30f57686aeece11cfc6c316b8a896e dffd07ec813636460c4f3b743423163e"
             "6409a9c282fac8d469d221e7fbd6de5d")},
    };
    for (const auto& c : ctrCases) {
        SCOPED_TRACE(c.section);
        icrypto::Gost2015CtrAcpkm whole(c.cipher, c.key, c.iv, c.section);
        EXPECT_EQ(whole.transform(c.text), c.expected);
        // In pieces that cut blocks and sections.
        icrypto::Gost2015CtrAcpkm pieces(c.cipher, c.key, c.iv, c.section);
        Bytes out(c.text.size());
        pieces.transform(c.text.data(), out.data(), 5);
        pieces.transform(c.text.data() + 5, out.data() + 5, 17);
        pieces.transform(c.text.data() + 22, out.data() + 22, c.text.size() - 22);
        EXPECT_EQ(out, c.expected);
    }

    icrypto::Gost2015Omac kuznyechik(Gost2015Cipher::Kuznyechik, kKuznyechikKey);
    kuznyechik.update(kKuznyechikText);
    EXPECT_EQ(kuznyechik.final().size(), 16u);
    icrypto::Gost2015Omac again(Gost2015Cipher::Kuznyechik, kKuznyechikKey);
    again.update(kKuznyechikText.data(), 7);
    again.update(kKuznyechikText.data() + 7, kKuznyechikText.size() - 7);
    EXPECT_EQ(first(again.final(), 8), hex("336f4d296059fbe3"));
    icrypto::Gost2015Omac magma(Gost2015Cipher::Magma, kMagmaKey);
    magma.update(kMagmaText);
    EXPECT_EQ(first(magma.final(), 4), hex("154e7210"));
}

// The empty message is the padded block 80 00 ... 00 under K2, as for any
// message that does not end on a whole block; a whole block ends under K1.
// OpenSSL's CMAC over the same ciphers is the peer, at lengths around the
// block on both sides and in two pieces.
TEST(Gost2015Modes, OmacMatchesCmacFromTheEmptyMessageOn) {
    ASSERT_NE(gostpeer::cmacLibrary(), nullptr);
    std::mt19937 random(341315);
    const struct {
        Gost2015Cipher cipher;
        const char* peer;
        std::size_t block;
    } ciphers[] = {{Gost2015Cipher::Kuznyechik, "kuznyechik-cbc", 16},
                   {Gost2015Cipher::Magma, "magma-cbc", 8}};
    for (const auto& c : ciphers) {
        for (const std::size_t size :
             {std::size_t{0}, std::size_t{1}, c.block - 1, c.block, c.block + 1, 3 * c.block}) {
            SCOPED_TRACE(std::string(c.peer) + " " + std::to_string(size));
            Bytes key(32);
            Bytes data(size);
            for (auto* bytes : {&key, &data}) {
                for (auto& b : *bytes) {
                    b = static_cast<uint8_t>(random());
                }
            }
            const Bytes expected = gostpeer::cmac(c.peer, key, data);
            icrypto::Gost2015Omac whole(c.cipher, key);
            whole.update(data);
            EXPECT_EQ(whole.final(), expected);
            icrypto::Gost2015Omac pieces(c.cipher, key);
            pieces.update(data.data(), size / 2);
            pieces.update(data.data() + size / 2, size - size / 2);
            EXPECT_EQ(pieces.final(), expected);
        }
    }
    // The empty message of the standard's key, worked out by hand from its
    // K2: E(80 00 ... 00 xor K2).
    icrypto::Gost2015Omac empty(Gost2015Cipher::Kuznyechik, kKuznyechikKey);
    EXPECT_EQ(empty.final(), hex("b0ec22bff8ec720184399779c46080bd"));
}

TEST(KdfTree, Examples) {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(i);
    }
    const Bytes label = hex("26bdb878");
    const Bytes seed = hex("af21434145656378");
    EXPECT_EQ(icrypto::kdfTreeGost3411_2012_256(key, label, seed, 32, 1),
              hex("a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9"));
    EXPECT_EQ(icrypto::kdfTreeGost3411_2012_256(key, label, seed, 64, 1),
              hex("22b6837845c6bef65ea71672b265831086d3c76aebe6dae91cad51d83f79d16b"
                  "074c9330599d7f8d712fca54392f4ddde93751206b3584c8f43f9e6dc51531f9"));
    EXPECT_THROW(icrypto::kdfTreeGost3411_2012_256(key, label, seed, 48, 1), std::invalid_argument);
}

TEST(Kexp15, ImportsWhatItExportsAndRefusesAnyChange) {
    for (const Gost2015Cipher cipher : {Gost2015Cipher::Magma, Gost2015Cipher::Kuznyechik}) {
        const std::size_t n = icrypto::gost2015BlockSize(cipher);
        const Bytes iv(n / 2, 0x5A);
        const Bytes exported =
            icrypto::kexp15(cipher, kKuznyechikKey, kMagmaKey, first(kKuznyechikText, 32), iv);
        ASSERT_EQ(exported.size(), 32 + n);
        EXPECT_EQ(icrypto::kimp15(cipher, exported, kMagmaKey, first(kKuznyechikText, 32), iv),
                  kKuznyechikKey);
        Bytes changed = exported;
        changed.back() ^= 1;
        EXPECT_FALSE(icrypto::kimp15(cipher, changed, kMagmaKey, first(kKuznyechikText, 32), iv));
        EXPECT_FALSE(icrypto::kimp15(cipher, exported, kMagmaKey, kMagmaKey, iv));
    }
}

}  // namespace

}  // namespace gost3412_cms_test
