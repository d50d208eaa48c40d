#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "pki/crypto/cpu_road.h"
#include "pki/crypto/secure_wipe.h"

// Powers modulo one odd modulus of any length up to 8192 bits, RSA's, in
// Montgomery form with R = 2^(64L), L the modulus's limbs rounded up to a
// multiple of four. The long products run on mulx with the two carry
// chains of adcx and adox where the processor has BMI2 and ADX (the vector
// road of cpu_road.h), else on portable 128-bit products; where it has
// AVX-512 IFMA as well (the wide road), moduli of the RSA sizes take
// products in 52-bit digits instead (montgomery_ifma.h). All give the same
// results.
namespace icrypto {

class MontgomeryModulus {
public:
    static constexpr size_t kMaxBits = 8192;

    // Big-endian bytes; leading zero bytes are ignored. std::invalid_argument
    // for an even modulus, one below 3 or one above kMaxBits.
    explicit MontgomeryModulus(std::span<const uint8_t> modulus);
    // The numbers are wiped: a modulus may be a secret prime.
    ~MontgomeryModulus();
    MontgomeryModulus(const MontgomeryModulus&) = delete;
    MontgomeryModulus& operator=(const MontgomeryModulus&) = delete;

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

    // The road the products take now: the wide one, AVX-512 IFMA, for
    // moduli of about 420 to 4150 bits; other moduli take the next one.
    static CpuRoad road() noexcept;

private:
    template <class Row>
    friend class MontgomeryEngine;
    friend class MontgomeryCrt;

    void power(std::span<const uint8_t> base, std::span<const uint8_t> exponent,
               std::span<uint8_t> out, bool secret) const;
    void powerOnIfma(uint64_t* value, std::span<const uint8_t> exponent, bool secret) const;
    // 2^exponent mod m into limbs_ limbs, for an exponent at least the
    // modulus's bit length less one.
    void powerOfTwo(size_t exponent, uint64_t* out) const;
    // The IFMA road's modulus, R mod m and R^2 mod m for digits 52-bit
    // digits, each ifmaLanes(digits) lanes, into out.
    void ifmaNumbersOf(size_t digits, uint64_t* out) const;
    // The same for this modulus's own digit count, made at the first power
    // that takes the road; null for a modulus the road does not take.
    const uint64_t* ifmaNumbers() const;

    size_t limbs_ = 0;
    size_t byteLength_ = 0;
    std::vector<uint8_t> bytes_;  // without leading zeros
    std::vector<uint64_t> modulus_;
    std::vector<uint64_t> one_;       // R mod m
    std::vector<uint64_t> rSquared_;  // R^2 mod m
    uint64_t minusInverse_ = 0;       // -m^-1 mod 2^64
    mutable std::once_flag ifmaOnce_;
    mutable size_t ifmaDigits_ = 0;
    mutable size_t ifmaOffset_ = 0;
    mutable WipedVector<uint64_t> ifma_;
};

// Powers modulo n = p·q, for two odd coprime factors such as an RSA key's
// primes, by the Chinese remainder theorem: a power modulo p and one
// modulo q, each of half the length with d mod (p - 1) and d mod (q - 1),
// about a quarter of the work of the power modulo n, joined by Garner's
// formula with q^-1 mod p. All the numbers are secret: the powers are
// powerSecret's, every other step runs the same operations for every value,
// and everything is wiped when it goes.
class MontgomeryCrt {
public:
    // Big-endian, leading zeros ignored. std::invalid_argument for a factor
    // MontgomeryModulus refuses, factors so far apart in length that the
    // other one outgrows 2^(64L) of one's limbs, or an exponent or q^-1
    // longer than its factor. Whether the numbers belong together is the
    // caller's to check (RsaCrtKey raises a result back).
    MontgomeryCrt(std::span<const uint8_t> p, std::span<const uint8_t> q,
                  std::span<const uint8_t> exponentP, std::span<const uint8_t> exponentQ,
                  std::span<const uint8_t> qInverse);
    MontgomeryCrt(const MontgomeryCrt&) = delete;
    MontgomeryCrt& operator=(const MontgomeryCrt&) = delete;

    // p·q, big-endian without leading zeros.
    std::span<const uint8_t> product() const { return product_; }

    // base^d mod p·q as product().size() big-endian bytes into out. base is
    // below p·q (std::invalid_argument otherwise), out at least that long.
    void power(std::span<const uint8_t> base, std::span<uint8_t> out) const;

    // The road the powers take now: the wide one runs both half-size powers
    // side by side on AVX-512 IFMA, for factors of the same length from
    // about 420 to 2078 bits; other factors take the products' road.
    static CpuRoad road() noexcept;

private:
    template <class Row>
    void powerOn(const uint64_t* base, uint64_t* out, bool wide) const;
    // Both residues' powers on the IFMA road, in place.
    void powersOnIfma(uint64_t* residueP, uint64_t* residueQ) const;
    // Number i of the IFMA road (modulus, R mod m, R^2 mod m of p, then of
    // q), ifmaLanes(ifmaDigits_) lanes from a 64-byte boundary on.
    const uint64_t* ifmaNumber(size_t index) const;

    MontgomeryModulus p_;
    MontgomeryModulus q_;
    WipedVector<uint8_t> exponentP_;  // as long as p
    WipedVector<uint8_t> exponentQ_;  // as long as q
    WipedVector<uint64_t> qInverse_;  // q^-1·R mod p, p's limbs
    std::vector<uint8_t> product_;
    size_t ifmaDigits_ = 0;  // 0 when the factors take no IFMA road
    size_t ifmaOffset_ = 0;
    WipedVector<uint64_t> ifmaNumbers_;
};

}  // namespace icrypto
