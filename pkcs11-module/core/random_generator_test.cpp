#include "pkcs11-module/core/random_generator.h"

#include <gtest/gtest.h>

#include "pki/crypto/gost_engine_peer.h"
#include "pki/crypto/prng.h"

namespace random_generator_test {

namespace {

using namespace kamvo;

Bytes read(RandomGenerator* generator, size_t size) {
    Bytes out(size);
    EXPECT_EQ(generator->generate(out.data(), size), kStatusOk);
    return out;
}

// The block the generator makes from a state: the engine's Streebog-256.
Bytes blockOf(const Bytes& state) {
    return gostpeer::digest(NID_id_GostR3411_2012_256, state);
}

TEST(RandomGeneratorTest, SeedLengths) {
    const Bytes seed(49, 0x5A);
    for (size_t length : {0u, 31u, 49u}) {
        EXPECT_EQ(makeRandomGenerator(seed.data(), length), nullptr) << length;
    }
    EXPECT_EQ(makeRandomGenerator(nullptr, 32), nullptr);
    for (size_t length : {32u, 48u}) {
        EXPECT_NE(makeRandomGenerator(seed.data(), length), nullptr) << length;
    }
}

TEST(RandomGeneratorIntegration, BlocksAreTheHashOfTheCountedState) {
    ASSERT_NE(gostpeer::engine(), nullptr);
    // 0xFF in the first byte carries into the second on the first count.
    for (uint8_t first : {0x00, 0x7F, 0xFF}) {
        Bytes seed(40);
        for (size_t i = 0; i < seed.size(); ++i) {
            seed[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        seed[0] = first;
        const std::unique_ptr<RandomGenerator> generator =
            makeRandomGenerator(seed.data(), seed.size());
        ASSERT_NE(generator, nullptr);
        const Bytes stream = read(generator.get(), 64);

        Bytes state = seed;
        state.resize(64);
        Bytes expected;
        while (expected.size() < 64) {
            for (size_t i = 0; i < 64 && ++state[i] == 0; ++i) {
            }
            const Bytes candidate = blockOf(state);
            if (icrypto::prngSelfTest(candidate.data())) {
                expected.insert(expected.end(), candidate.begin(), candidate.end());
            }
        }
        EXPECT_EQ(stream, expected) << int{first};
    }
}

TEST(RandomGeneratorTest, TheStreamIsFixedPerSeedWhateverTheReads) {
    const Bytes seed(32, 0x33);
    const std::unique_ptr<RandomGenerator> one = makeRandomGenerator(seed.data(), seed.size());
    const std::unique_ptr<RandomGenerator> other = makeRandomGenerator(seed.data(), seed.size());
    ASSERT_NE(one, nullptr);
    ASSERT_NE(other, nullptr);
    const Bytes whole = read(one.get(), 100);
    Bytes pieces = read(other.get(), 10);
    for (size_t size : {30u, 1u, 59u}) {
        const Bytes piece = read(other.get(), size);
        pieces.insert(pieces.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(pieces, whole);
}

}  // namespace

}  // namespace random_generator_test
