// Every Kuznyechik road this processor has, forced in turn through the road
// limit, on the published examples of GOST R 34.12-2015 and GOST R
// 34.13-2015, and against the portable road on runs of every length that
// the wide roads split differently.

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "pki/crypto/cpu_road.h"
#include "pki/crypto/gost3413_modes.h"
#include "pki/crypto/kuznyechik.h"
#include "pki/crypto/kuznyechik_road.h"
#include "pki/testing/test_hex.h"

namespace kuznyechik_roads_test {

namespace {

using icrypto::CpuRoad;
using testhex::toHex;

Bytes hex(std::string_view text) {
    return testhex::fromHex(text);
}

Bytes slice(const Bytes& bytes, size_t from, size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// The roads present here, narrowest first.
std::vector<CpuRoad> presentRoads() {
    std::vector<CpuRoad> roads = {CpuRoad::Portable};
    if (icrypto::detail::cpuHasAvx2()) {
        roads.push_back(CpuRoad::Vector);
    }
    if (icrypto::detail::cpuHasAvx512Gfni()) {
        roads.push_back(CpuRoad::Wide);
    }
    return roads;
}

const Bytes kKey = hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
// GOST R 34.13-2015, A.1: four blocks P1..P4; the register IV of CBC, CFB
// and OFB is two blocks (m = 2n), so each of those modes is two chains, one
// over P1 and P3 from the IV's first half, one over P2 and P4 from its
// second.
const Bytes kText =
    hex("1122334455667700ffeeddccbbaa9988 00112233445566778899aabbcceeff0a"
        "112233445566778899aabbcceeff0a00 2233445566778899aabbcceeff0a0011");
const Bytes kIv = hex("1234567890abcef0a1b2c3d4e5f00112 23344556677889901213141516171819");

// Blocks i and i + 2 of a four-block text.
Bytes chainOf(const Bytes& text, size_t i) {
    Bytes blocks = slice(text, 16 * i, 16);
    const Bytes second = slice(text, 16 * (i + 2), 16);
    blocks.insert(blocks.end(), second.begin(), second.end());
    return blocks;
}

struct Keys {
    icrypto::KuznyechikKeys encryption;
    icrypto::KuznyechikKeys decryption;
    explicit Keys(const Bytes& key) {
        icrypto::kuznyechikExpandKey(key.data(), encryption);
        icrypto::kuznyechikDecryptionKeys(encryption, decryption);
    }
};

using ChainMode = void (*)(const icrypto::KuznyechikKeys&, uint8_t*, const uint8_t*, uint8_t*,
                           size_t);

// The two chains of a mode with the two-block register, put back in order.
Bytes twoChains(ChainMode mode, const icrypto::KuznyechikKeys& keys, const Bytes& text) {
    Bytes out(text.size());
    for (size_t i = 0; i < 2; ++i) {
        Bytes chain = slice(kIv, 16 * i, 16);
        Bytes blocks = chainOf(text, i);
        mode(keys, chain.data(), blocks.data(), blocks.data(), 2);
        std::copy(blocks.begin(), blocks.begin() + 16, out.begin() + 16 * i);
        std::copy(blocks.begin() + 16, blocks.end(), out.begin() + 16 * (i + 2));
    }
    return out;
}

TEST(KuznyechikRoadsTest, EveryRoadGivesThePublishedExamples) {
    const Keys keys(kKey);
    for (const CpuRoad road : presentRoads()) {
        const icrypto::ScopedCpuRoadLimit limit(road);
        SCOPED_TRACE(icrypto::cpuRoadName(road));
        ASSERT_EQ(icrypto::kuznyechikRoad(), road);

        // GOST R 34.12-2015, A.1.
        Bytes block = slice(kText, 0, 16);
        icrypto::kuznyechikEncryptBlocks(keys.encryption, block.data(), block.data(), 1);
        EXPECT_EQ(toHex(block), "7f679d90bebc24305a468d42b9d4edcd");
        icrypto::kuznyechikDecryptBlocks(keys.decryption, block.data(), block.data(), 1);
        EXPECT_EQ(block, slice(kText, 0, 16));

        const Bytes ecb =
            hex("7f679d90bebc24305a468d42b9d4edcd b429912c6e0032f9285452d76718d08b"
                "f0ca33549d247ceef3f5a5313bd4b157 d0b09ccde830b9eb3a02c4c5aa8ada98");
        Bytes out(kText.size());
        icrypto::kuznyechikEncryptBlocks(keys.encryption, kText.data(), out.data(), 4);
        EXPECT_EQ(out, ecb);
        icrypto::kuznyechikDecryptBlocks(keys.decryption, ecb.data(), out.data(), 4);
        EXPECT_EQ(out, kText);

        Bytes counter = hex("1234567890abcef0 0000000000000000");
        icrypto::kuznyechikCtr(keys.encryption, counter.data(), kText.data(), out.data(), 4);
        EXPECT_EQ(toHex(out),
                  "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee4"
                  "a5eae88be6356ed3d5e877f13564a3a5cb91fab1f20cbab6d1c6d15820bdba73");
        EXPECT_EQ(toHex(counter), "1234567890abcef00000000000000004");

        const Bytes ofb =
            hex("81800a59b1842b24ff1f795e897abd95 ed5b47a7048cfab48fb521369d9326bf"
                "66a257ac3ca0b8b1c80fe7fc10288a13 203ebbc066138660a0292243f6903150");
        EXPECT_EQ(twoChains(icrypto::kuznyechikOfb, keys.encryption, kText), ofb);
        const Bytes cbc =
            hex("689972d4a085fa4d90e52e3d6d7dcc27 2826e661b478eca6af1e8e448d5ea5ac"
                "fe7babf1e91999e85640e8b0f49d90d0 167688065a895c631a2d9a1560b63970");
        EXPECT_EQ(twoChains(icrypto::kuznyechikCbcEncrypt, keys.encryption, kText), cbc);
        EXPECT_EQ(twoChains(icrypto::kuznyechikCbcDecrypt, keys.decryption, cbc), kText);
        const Bytes cfb =
            hex("81800a59b1842b24ff1f795e897abd95 ed5b47a7048cfab48fb521369d9326bf"
                "79f2a8eb5cc68d38842d264e97a238b5 4ffebecd4e922de6c75bd9dd44fbf4d1");
        EXPECT_EQ(twoChains(icrypto::kuznyechikCfbEncrypt, keys.encryption, kText), cfb);
        EXPECT_EQ(twoChains(icrypto::kuznyechikCfbDecrypt, keys.encryption, cfb), kText);

        // The MAC, its whole blocks through the road's MAC run.
        icrypto::gost3413::MacState<16> mac;
        const icrypto::KuznyechikEncryptor encryptor{&keys.encryption};
        icrypto::gost3413::macInit<16>(encryptor, 0x87, mac);
        icrypto::gost3413::macUpdate<16>(encryptor, mac, kText.data(), kText.size());
        Bytes full(16);
        icrypto::gost3413::macFinal<16>(encryptor, mac, full.data());
        EXPECT_EQ(toHex(slice(full, 0, 8)), "336f4d296059fbe3");
    }
}

// Each road against the portable one in every mode, for runs shorter and
// longer than the blocks a wide road takes together (16), in place, from a
// register carried over from the run before, and with a counter whose low
// half carries over.
TEST(KuznyechikRoadsTest, EveryRoadAgreesWithThePortableOneInEveryMode) {
    std::mt19937 random(34);
    Bytes key(32);
    for (auto& byte : key) {
        byte = static_cast<uint8_t>(random());
    }
    const Keys keys(key);
    Bytes data(16 * 83);
    for (auto& byte : data) {
        byte = static_cast<uint8_t>(random());
    }
    struct Mode {
        const char* name;
        bool decrypt;
        ChainMode run;
    };
    const auto ecb = [](auto blocks) {
        return [blocks](const icrypto::KuznyechikKeys& k, uint8_t*, const uint8_t* in, uint8_t* out,
                        size_t n) { blocks(k, in, out, n); };
    };
    const auto mac = [](const icrypto::KuznyechikKeys& k, uint8_t* chain, const uint8_t* in,
                        uint8_t* out, size_t n) {
        icrypto::kuznyechikMacBlocks(k, chain, in, n);
        std::copy(in, in + 16 * n, out);
    };
    static const auto ecbEncrypt = ecb(icrypto::kuznyechikEncryptBlocks);
    static const auto ecbDecrypt = ecb(icrypto::kuznyechikDecryptBlocks);
    const Mode modes[] = {
        {"ECB encrypt", false,
         [](const icrypto::KuznyechikKeys& k, uint8_t* c, const uint8_t* i, uint8_t* o, size_t n) {
             ecbEncrypt(k, c, i, o, n);
         }},
        {"ECB decrypt", true,
         [](const icrypto::KuznyechikKeys& k, uint8_t* c, const uint8_t* i, uint8_t* o, size_t n) {
             ecbDecrypt(k, c, i, o, n);
         }},
        {"CBC encrypt", false, icrypto::kuznyechikCbcEncrypt},
        {"CBC decrypt", true, icrypto::kuznyechikCbcDecrypt},
        {"CFB encrypt", false, icrypto::kuznyechikCfbEncrypt},
        {"CFB decrypt", false, icrypto::kuznyechikCfbDecrypt},
        {"OFB", false, icrypto::kuznyechikOfb},
        {"CTR", false, icrypto::kuznyechikCtr},
        {"MAC", false, mac},
    };
    const Bytes start = hex("0001020304050607 fffffffffffffff3");
    const std::vector<size_t> lengths = {0, 1, 3, 4, 5, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 83};
    for (const Mode& mode : modes) {
        const icrypto::KuznyechikKeys& k = mode.decrypt ? keys.decryption : keys.encryption;
        // Two runs one after the other, the second from the first's register.
        std::vector<Bytes> expected;
        {
            const icrypto::ScopedCpuRoadLimit limit(CpuRoad::Portable);
            for (const size_t blocks : lengths) {
                Bytes chain = start;
                Bytes out(16 * blocks);
                mode.run(k, chain.data(), data.data(), out.data(), blocks);
                Bytes again(16 * 5);
                mode.run(k, chain.data(), data.data(), again.data(), 5);
                out.insert(out.end(), again.begin(), again.end());
                out.insert(out.end(), chain.begin(), chain.end());
                expected.push_back(out);
            }
        }
        for (const CpuRoad road : presentRoads()) {
            const icrypto::ScopedCpuRoadLimit limit(road);
            for (size_t i = 0; i < lengths.size(); ++i) {
                const size_t blocks = lengths[i];
                Bytes chain = start;
                Bytes inPlace(data.begin(),
                              data.begin() + static_cast<std::ptrdiff_t>(16 * blocks));
                mode.run(k, chain.data(), inPlace.data(), inPlace.data(), blocks);
                Bytes again(data.begin(), data.begin() + 16 * 5);
                mode.run(k, chain.data(), again.data(), again.data(), 5);
                inPlace.insert(inPlace.end(), again.begin(), again.end());
                inPlace.insert(inPlace.end(), chain.begin(), chain.end());
                EXPECT_EQ(inPlace, expected[i])
                    << mode.name << " on the " << icrypto::cpuRoadName(road) << " road, " << blocks
                    << " blocks";
            }
        }
    }
}

}  // namespace

}  // namespace kuznyechik_roads_test
