#pragma once

#include <cstddef>
#include <cstdint>

// Montgomery products of one modulus, or of two at once, on AVX-512 IFMA (VPMADD52LUQ and
// VPMADD52HUQ): numbers in 52-bit digits, one digit a 64-bit lane, eight a
// register, R = 2^(52D) for D digits. The two products are independent, so
// the processor runs the one's chain of multiplications while the other's
// waits on its last result: the two half-size powers of a CRT operation run
// side by side. Only called when cpuHasIfma() said yes.
namespace icrypto::detail {

// Digits of the moduli the products take, in registers of eight: up to five
// registers for a pair, ten for one modulus.
inline constexpr size_t kIfmaMinDigits = 9;
inline constexpr size_t kIfmaMaxDigits = 40;
inline constexpr size_t kIfmaMaxSingleDigits = 80;

// Lanes a number of D digits occupies: D rounded up to whole registers.
constexpr size_t ifmaLanes(size_t digits) {
    return (digits + 7) / 8 * 8;
}

// Two moduli of the same digit count D (kIfmaMinDigits to kIfmaMaxDigits),
// each in ifmaLanes(D) lanes below 2^(52D) / 4, the lanes past D zero.
struct IfmaPair {
    size_t digits;
    const uint64_t* modulus[2];
    uint64_t minusInverse[2];  // -m^-1 mod 2^52
};

// One modulus of D digits (kIfmaMinDigits to kIfmaMaxSingleDigits), as a
// pair's.
struct IfmaModulus {
    size_t digits;
    const uint64_t* modulus;
    uint64_t minusInverse;
};

bool cpuHasIfma();

// out[k] = a[k]·b[k]·R^-1 mod m[k] up to one m[k] (below 2m[k] when a[k]
// and b[k] are), digits below 2^52, for k = 0 and 1; the same operations
// for every value. out[k] may be a[k] or b[k].
void ifmaMultiplyPair(const IfmaPair& pair, uint64_t* const out[2], const uint64_t* const a[2],
                      const uint64_t* const b[2]);

// out[k] = table[k] entry index[k] (entries of ifmaLanes(D) lanes), every
// entry read.
void ifmaSelectPair(const IfmaPair& pair, uint64_t* const out[2], const uint64_t* const table[2],
                    size_t entries, const unsigned index[2]);

// The same for one modulus, whose single chain the processor runs at the
// rate of its multipliers once the modulus has a few thousand bits.
void ifmaMultiply(const IfmaModulus& modulus, uint64_t* out, const uint64_t* a, const uint64_t* b);
void ifmaSelect(size_t digits, uint64_t* out, const uint64_t* table, size_t entries,
                unsigned index);

}  // namespace icrypto::detail
