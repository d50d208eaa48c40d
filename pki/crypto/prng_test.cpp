#include "pki/crypto/prng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include "common/hex.h"
#include "pki/crypto/icrypto_errors.h"

namespace prng_test {

namespace {

using icrypto::Prng;

// A 32-byte block from alternating runs of bits, least significant bit of
// the first byte first.
Bytes blockFromRuns(int firstBit, const std::vector<int>& runs) {
    Bytes block(32, 0);
    int bit = firstBit;
    int at = 0;
    for (int run : runs) {
        for (int i = 0; i < run; ++i, ++at) {
            if (bit != 0) {
                block[at / 8] |= static_cast<uint8_t>(1 << (at % 8));
            }
        }
        bit ^= 1;
    }
    EXPECT_EQ(at, 256);
    return block;
}

// total split into count runs as evenly as possible.
std::vector<int> spread(int total, int count) {
    std::vector<int> runs(count, total / count);
    for (int i = 0; i < total % count; ++i) {
        ++runs[i];
    }
    return runs;
}

// Zero runs and one runs interleaved, starting with zeros.
Bytes blockWithOnes(int ones, int runsEach) {
    const auto zeros = spread(256 - ones, runsEach);
    const auto onesRuns = spread(ones, runsEach);
    std::vector<int> runs;
    for (int i = 0; i < runsEach; ++i) {
        runs.push_back(zeros[i]);
        runs.push_back(onesRuns[i]);
    }
    return blockFromRuns(0, runs);
}

bool selfTest(const Bytes& block) {
    return icrypto::prngSelfTest(block.data());
}

TEST(PrngSelfTest, CountsOnesWithinLimits) {
    EXPECT_TRUE(selfTest(blockWithOnes(101, 60)));
    EXPECT_TRUE(selfTest(blockWithOnes(155, 60)));
    EXPECT_FALSE(selfTest(blockWithOnes(100, 60)));
    EXPECT_FALSE(selfTest(blockWithOnes(156, 60)));
    EXPECT_FALSE(selfTest(Bytes(32, 0x00)));
    EXPECT_FALSE(selfTest(Bytes(32, 0xFF)));
}

TEST(PrngSelfTest, CountsChangesWithinLimits) {
    // 2 * runs - 1 changes between neighbouring bits.
    EXPECT_TRUE(selfTest(blockWithOnes(128, 51)));   // 101
    EXPECT_FALSE(selfTest(blockWithOnes(128, 50)));  // 99
    EXPECT_TRUE(selfTest(blockWithOnes(128, 77)));   // 153
    EXPECT_FALSE(selfTest(blockWithOnes(128, 78)));  // 155
    EXPECT_FALSE(selfTest(Bytes(32, 0x55)));         // 255
}

TEST(PrngSelfTest, MeasuresOnlyRunsThatAnotherBitEnds) {
    auto withLeadingRun = [](int firstBit, int longRun) {
        // The long run, then runs of two bits.
        std::vector<int> runs = {longRun};
        int used = longRun;
        while (used < 256) {
            const int run = std::min(256 - used, 2);
            runs.push_back(run);
            used += run;
        }
        return blockFromRuns(firstBit, runs);
    };
    EXPECT_TRUE(selfTest(withLeadingRun(0, 24)));
    EXPECT_FALSE(selfTest(withLeadingRun(0, 25)));
    EXPECT_TRUE(selfTest(withLeadingRun(1, 24)));
    EXPECT_FALSE(selfTest(withLeadingRun(1, 25)));

    // Thirty ones that reach the end of the block are not measured.
    std::vector<int> runs;
    int used = 0;
    for (int i = 0; used < 226; ++i) {
        runs.push_back(2);
        used += 2;
    }
    runs.push_back(30);
    const Bytes atEnd = blockFromRuns(1, runs);
    EXPECT_TRUE(selfTest(atEnd));
    // The same thirty ones anywhere else fail.
    std::vector<int> moved = runs;
    moved.pop_back();
    moved.insert(moved.begin(), 30);
    EXPECT_FALSE(selfTest(blockFromRuns(1, moved)));
}

// The screen read bit by bit, as it is defined.
bool referenceSelfTest(const Bytes& block) {
    auto bit = [&](int i) { return (block[i / 8] >> (i % 8)) & 1; };
    int ones = bit(0);
    int changes = 0;
    int run = 1;
    bool longRun = false;
    for (int i = 1; i < 256; ++i) {
        ones += bit(i);
        if (bit(i) != bit(i - 1)) {
            ++changes;
            longRun = longRun || run > 24;
            run = 1;
        } else {
            ++run;
        }
    }
    return !longRun && ones >= 101 && ones <= 155 && changes >= 101 && changes <= 154;
}

TEST(PrngSelfTest, AgreesWithTheBitByBitReading) {
    // Random blocks pass and fail in about equal numbers; long runs are
    // placed across the 64-bit words the screen counts in.
    std::mt19937_64 random(25);
    int passed = 0;
    for (int round = 0; round < 4000; ++round) {
        Bytes block(32);
        for (auto& byte : block) {
            byte = static_cast<uint8_t>(random());
        }
        if (round % 2 == 1) {
            const int start = static_cast<int>(random() % 232);
            const int length = 20 + static_cast<int>(random() % 10);
            const int value = static_cast<int>(random() & 1);
            for (int i = start; i < std::min(256, start + length); ++i) {
                block[i / 8] =
                    static_cast<uint8_t>((block[i / 8] & ~(1 << (i % 8))) | (value << (i % 8)));
            }
        }
        const bool expected = referenceSelfTest(block);
        passed += expected ? 1 : 0;
        ASSERT_EQ(selfTest(block), expected) << utils::toHex(block);
    }
    EXPECT_GT(passed, 500);
    EXPECT_LT(passed, 3500);
}

// A fixed seed, so that the generator's output can be recomputed.
icrypto::SeedSource fixedSeed(const Bytes& seed, int* calls = nullptr) {
    return [seed, calls](uint8_t* out, size_t size) {
        ASSERT_EQ(size, seed.size());
        std::memcpy(out, seed.data(), size);
        if (calls != nullptr) {
            ++*calls;
        }
    };
}

Bytes counting(size_t size, uint8_t first) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(first + 7 * i);
    }
    return bytes;
}

TEST(PrngTest, OutputIsTheCounterKeystreamUnderTheDerivedKey) {
    const Bytes seed = counting(40, 3);
    const icrypto::Gost28147 cipher(icrypto::kSboxCryptoProA);
    icrypto::Gost28147Ctr seeding(cipher, Bytes(seed.begin() + 32, seed.end()),
                                  Bytes(seed.begin(), seed.begin() + 32));
    const Bytes derived = seeding.transform(Bytes(40, 0));
    ASSERT_TRUE(icrypto::prngSelfTest(derived.data()));
    icrypto::Gost28147Ctr output(cipher, Bytes(derived.begin() + 32, derived.end()),
                                 Bytes(derived.begin(), derived.begin() + 32));
    const Bytes expected = output.transform(Bytes(96, 0));
    for (size_t at = 0; at < expected.size(); at += 32) {
        ASSERT_TRUE(icrypto::prngSelfTest(expected.data() + at));
    }

    Prng prng(fixedSeed(seed));
    EXPECT_EQ(prng.generate(96), expected);
}

TEST(PrngTest, DrawsComeFromConsecutivePositions) {
    const Bytes seed = counting(40, 11);
    Prng whole(fixedSeed(seed));
    const Bytes expected = whole.generate(1 + 31 + 32 + 33 + 100);

    Prng pieces(fixedSeed(seed));
    Bytes joined;
    for (size_t size : {0u, 1u, 31u, 32u, 0u, 33u, 100u}) {
        const Bytes part = pieces.generate(size);
        ASSERT_EQ(part.size(), size);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, expected);
}

TEST(PrngTest, SystemSeededGeneratorsDiffer) {
    Prng a;
    Prng b;
    EXPECT_NE(a.generate(32), b.generate(32));
}

TEST(PrngTest, GivesUpAfterFiveSeedsThatFailTheSelfTest) {
    // Find a seed whose derived key fails the screen.
    const icrypto::Gost28147 cipher(icrypto::kSboxCryptoProA);
    Bytes seed = counting(40, 0);
    for (uint32_t n = 0;; ++n) {
        std::memcpy(seed.data(), &n, sizeof n);
        icrypto::Gost28147Ctr seeding(cipher, Bytes(seed.begin() + 32, seed.end()),
                                      Bytes(seed.begin(), seed.begin() + 32));
        if (!icrypto::prngSelfTest(seeding.transform(Bytes(32, 0)).data())) {
            break;
        }
        ASSERT_LT(n, 1000000u);
    }
    int calls = 0;
    EXPECT_THROW(Prng(fixedSeed(seed, &calls)), icrypto::PrngError);
    EXPECT_EQ(calls, icrypto::kPrngAttempts);
}

TEST(PrngTest, SeedSourceFailurePassesThrough) {
    auto failing = [](uint8_t*, size_t) {
        throw std::system_error(std::make_error_code(std::errc::io_error));
    };
    EXPECT_THROW(Prng{failing}, std::system_error);
}

TEST(PrngFlatTest, ChecksReadinessAndCount) {
    icrypto::PrngRecord* record = icrypto::prngNew();
    ASSERT_NE(record, nullptr);
    uint8_t out[4] = {};
    EXPECT_EQ(icrypto::prngGenerate(record, out, 0), icrypto::kOk);
    EXPECT_EQ(icrypto::prngGenerate(record, out, -1), icrypto::kOk);
    EXPECT_EQ(icrypto::prngGenerate(record, out, 4), icrypto::kNotReady);

    const Bytes seed = counting(40, 3);
    ASSERT_EQ(icrypto::prngInit(record, seed.data()), icrypto::kOk);
    EXPECT_EQ(icrypto::prngGenerate(record, out, 4), icrypto::kOk);
    icrypto::prngFree(record);
}

TEST(PrngFlatTest, GeneratorThatGaveUpThrows) {
    Prng prng(fixedSeed(counting(40, 3)));
    prng.record()->ready = 0;
    EXPECT_THROW(prng.generate(1), icrypto::PrngError);
    EXPECT_NO_THROW(prng.generate(0));
}

}  // namespace

}  // namespace prng_test
