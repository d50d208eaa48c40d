#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pki/crypto/cpu_road.h"

// Powers modulo one odd modulus of any length up to 8192 bits, RSA's, in
// Montgomery form with R = 2^(64L), L the modulus's limbs rounded up to a
// multiple of four. The long products run on mulx with the two carry
// chains of adcx and adox where the processor has BMI2 and ADX (the vector
// road of cpu_road.h), else on portable 128-bit products; both give the
// same results.
namespace icrypto {

class MontgomeryModulus {
public:
    static constexpr size_t kMaxBits = 8192;

    // Big-endian bytes; leading zero bytes are ignored. std::invalid_argument
    // for an even modulus, one below 3 or one above kMaxBits.
    explicit MontgomeryModulus(std::span<const uint8_t> modulus);

    // The same, shared with the callers that asked for the same modulus
    // lately: the few keys in use in turn compute R^2 once each, as a
    // verification through the module makes its key anew every time. The
    // numbers kept are all public.
    static std::shared_ptr<const MontgomeryModulus> recent(std::span<const uint8_t> modulus);

    // The modulus's length in bytes, without leading zeros.
    size_t byteLength() const { return byteLength_; }
    // Whether the modulus is above the big-endian number.
    bool isAbove(std::span<const uint8_t> number) const;

    // base^exponent mod m as byteLength() big-endian bytes into out. base is
    // big-endian and below the modulus (std::invalid_argument otherwise),
    // out at least byteLength() bytes. The public power takes time that
    // depends on the exponent; the secret one runs the same operations and
    // touches the same memory for every base and every exponent of the
    // same length in bytes.
    void powerPublic(std::span<const uint8_t> base, std::span<const uint8_t> exponent,
                     std::span<uint8_t> out) const;
    void powerSecret(std::span<const uint8_t> base, std::span<const uint8_t> exponent,
                     std::span<uint8_t> out) const;

    // The road the products take now.
    static CpuRoad road() noexcept;

private:
    template <class Row>
    friend class MontgomeryEngine;

    void power(std::span<const uint8_t> base, std::span<const uint8_t> exponent,
               std::span<uint8_t> out, bool secret) const;

    size_t limbs_ = 0;
    size_t byteLength_ = 0;
    std::vector<uint8_t> bytes_;  // without leading zeros
    std::vector<uint64_t> modulus_;
    std::vector<uint64_t> one_;       // R mod m
    std::vector<uint64_t> rSquared_;  // R^2 mod m
    uint64_t minusInverse_ = 0;       // -m^-1 mod 2^64
};

}  // namespace icrypto
