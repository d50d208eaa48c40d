// Powers on both roads against OpenSSL's BN_mod_exp, over moduli of the
// lengths that split the four-limb rows differently, the RSA sizes and the
// edges of the values.

#include "pki/crypto/montgomery.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/bytes.h"

namespace montgomery_test {

namespace {

using icrypto::CpuRoad;
using icrypto::MontgomeryModulus;

using BigNumber = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BigNumber numberOf(const Bytes& bytes) {
    return {BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_free};
}

Bytes randomBytes(std::mt19937_64& random, size_t length) {
    Bytes bytes(length);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

// OpenSSL's base^exponent mod modulus, as long as the modulus.
Bytes expected(const Bytes& base, const Bytes& exponent, const Bytes& modulus) {
    BigNumber b = numberOf(base), e = numberOf(exponent), m = numberOf(modulus);
    BigNumber r(BN_new(), BN_free);
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx);
    BN_CTX_free(ctx);
    Bytes out(modulus.size());
    BN_bn2binpad(r.get(), out.data(), static_cast<int>(out.size()));
    return out;
}

// Portable products, mulx rows and IFMA, as far as this processor has them.
std::vector<CpuRoad> presentRoads() {
    icrypto::ScopedCpuRoadLimit widest(CpuRoad::Wide);
    std::vector<CpuRoad> roads;
    for (const CpuRoad road : {CpuRoad::Portable, CpuRoad::Vector, CpuRoad::Wide}) {
        if (road <= MontgomeryModulus::road()) {
            roads.push_back(road);
        }
    }
    return roads;
}

TEST(MontgomeryTest, PowersMatchOpenSsl) {
    std::mt19937_64 random(117);
    // 1 to 3 limbs past a multiple of four, the RSA sizes, and the largest;
    // on IFMA, two to ten registers of digits.
    for (size_t bytes : {3, 8, 17, 40, 64, 100, 128, 160, 256, 300, 384, 450, 512, 1024}) {
        Bytes modulus = randomBytes(random, bytes);
        modulus.front() |= 0x80;
        modulus.back() |= 0x01;
        const Bytes below = [&] {
            Bytes value = randomBytes(random, bytes);
            value.front() &= 0x7F;
            return value;
        }();
        Bytes top = modulus;
        top.back() -= 1;  // m - 1
        // As long as the modulus (up to the 4096 bits of the widest window).
        const Bytes longExponent = randomBytes(random, std::min<size_t>(bytes, 512));
        for (const Bytes& base : {below, top, Bytes(bytes, 0), Bytes{1}}) {
            for (const Bytes& exponent :
                 {Bytes{0x01, 0x00, 0x01}, Bytes{0x03}, longExponent, Bytes{0x00}, Bytes{}}) {
                const Bytes want = expected(base, exponent, modulus);
                for (CpuRoad road : presentRoads()) {
                    icrypto::ScopedCpuRoadLimit limit(road);
                    const MontgomeryModulus m(modulus);
                    Bytes publicOut(bytes), secretOut(bytes);
                    m.powerPublic(base, exponent, publicOut);
                    m.powerSecret(base, exponent, secretOut);
                    const auto what = ::testing::Message()
                                      << bytes << " bytes, exponent of " << exponent.size()
                                      << " bytes, road " << icrypto::cpuRoadName(road);
                    EXPECT_EQ(publicOut, want) << what;
                    EXPECT_EQ(secretOut, want) << what;
                }
            }
        }
    }
}

TEST(MontgomeryTest, RefusesModuliAndBasesItCannotTake) {
    for (const Bytes& modulus :
         {Bytes{}, Bytes{0x00, 0x01}, Bytes{0x02}, Bytes{0xC5, 0x04}, Bytes(1025, 0xFF)}) {
        EXPECT_THROW(MontgomeryModulus{modulus}, std::invalid_argument) << modulus.size();
    }
    const Bytes modulus = {0x00, 0xC5, 0x05};
    const MontgomeryModulus m(modulus);
    EXPECT_EQ(m.byteLength(), 2u);
    Bytes out(2);
    EXPECT_THROW(m.powerPublic(Bytes{0xC5, 0x05}, Bytes{3}, out), std::invalid_argument);
    EXPECT_THROW(m.powerSecret(Bytes{0x01, 0xC5, 0x04}, Bytes{3}, out), std::invalid_argument);
    EXPECT_THROW(m.powerPublic(Bytes{0x01}, Bytes{3}, std::span(out).first(1)),
                 std::invalid_argument);
    m.powerPublic(Bytes{0x00, 0x00, 0xC5, 0x04}, Bytes{3}, out);
    EXPECT_EQ(out, expected(Bytes{0xC5, 0x04}, Bytes{3}, Bytes{0xC5, 0x05}));
}

// The moduli asked for lately are shared, leading zeros or not; more moduli
// than are kept, asked from several threads at once, each still computes
// with its own numbers.
TEST(MontgomeryTest, RecentModuliAreSharedAndStayTheirOwn) {
    std::mt19937_64 random(11);
    std::vector<Bytes> moduli;
    for (int i = 0; i < 12; ++i) {
        Bytes modulus = randomBytes(random, 64);
        modulus.front() |= 0x80;
        modulus.back() |= 0x01;
        moduli.push_back(modulus);
    }
    const auto first = MontgomeryModulus::recent(moduli[0]);
    Bytes padded = moduli[0];
    padded.insert(padded.begin(), 0x00);
    EXPECT_EQ(MontgomeryModulus::recent(padded), first);
    EXPECT_NE(MontgomeryModulus::recent(moduli[1]), first);

    const Bytes base = {0x12, 0x34, 0x56};
    const Bytes exponent = {0x01, 0x00, 0x01};
    std::vector<Bytes> want;
    for (const Bytes& modulus : moduli) {
        want.push_back(expected(base, exponent, modulus));
    }
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 30; ++round) {
                const size_t i = static_cast<size_t>(round * 5 + t) % moduli.size();
                Bytes out(64);
                MontgomeryModulus::recent(moduli[i])->powerPublic(base, exponent, out);
                wrong += out != want[i] ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

}  // namespace montgomery_test
