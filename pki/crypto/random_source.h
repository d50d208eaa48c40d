#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace icrypto {

// A source of random bytes for the signing code: the per-signature numbers
// are drawn from it. The library's generator answers it; tests answer it
// with fixed numbers to reproduce published examples.
class RandomSource {
public:
    virtual ~RandomSource() = default;

    virtual bool ready() const = 0;
    // Fills out completely; 0, or the library code of the failure.
    virtual int generate(std::span<uint8_t> out) = 0;
    // A new source of the same kind seeded from 40 bytes of this one (a
    // signing context keeps one for itself); null with code set on failure.
    virtual std::unique_ptr<RandomSource> derive(int& code) = 0;
};

}  // namespace icrypto
