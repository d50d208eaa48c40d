#pragma once

#include "pki/crypto/prng.h"
#include "pki/crypto/random_source.h"

namespace icrypto {

// The library's generator as a signing context's random source. A derived
// source is a new generator seeded with 40 bytes of this one, retried up to
// five times when the seed fails the self-test.
class PrngRandomSource : public RandomSource {
public:
    // Draws from a generator that stays owned by the caller.
    explicit PrngRandomSource(PrngRecord* borrowed);
    ~PrngRandomSource() override;

    PrngRandomSource(const PrngRandomSource&) = delete;
    PrngRandomSource& operator=(const PrngRandomSource&) = delete;

    bool ready() const override;
    int generate(std::span<uint8_t> out) override;
    std::unique_ptr<RandomSource> derive(int& code) override;

private:
    struct Owned {};
    PrngRandomSource(PrngRecord* owned, Owned);

    PrngRecord* record_;
    bool owned_;
};

}  // namespace icrypto
