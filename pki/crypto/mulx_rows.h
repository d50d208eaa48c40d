#pragma once

#include <cstddef>
#include <cstdint>

// Rows of a multiple-precision product on x86-64 with mulx and the two
// carry chains of adcx and adox (BMI2 and ADX): r[0..L] += a[0..L-1]·b,
// where r[L] must be zero on entry (the sum then fits). Only called when
// the CPU has both extensions (see kCpuHasMulxAdx in mod_context.h).
namespace icrypto::detail {

#if defined(__x86_64__) && defined(__GNUC__)
template <std::size_t L>
void mulxRow(uint64_t b, const uint64_t* a, uint64_t* r);

template <>
inline void mulxRow<1>(uint64_t b, const uint64_t* a, uint64_t* r) {
    uint64_t lo;
    uint64_t hi;
    __asm__(
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r0]\n\t"
        "adcxq %[hi], %[r1]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[r1]\n\t"
        : [r0] "+r"(r[0]), [r1] "+r"(r[1]), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : "d"(b), [a] "r"(a), "m"(*reinterpret_cast<const uint64_t(*)[1]>(a))
        : "cc");
}

template <>
inline void mulxRow<2>(uint64_t b, const uint64_t* a, uint64_t* r) {
    uint64_t lo;
    uint64_t hi;
    __asm__(
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r0]\n\t"
        "adcxq %[hi], %[r1]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r1]\n\t"
        "adcxq %[hi], %[r2]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[r2]\n\t"
        : [r0] "+r"(r[0]), [r1] "+r"(r[1]), [r2] "+r"(r[2]), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : "d"(b), [a] "r"(a), "m"(*reinterpret_cast<const uint64_t(*)[2]>(a))
        : "cc");
}

template <>
inline void mulxRow<3>(uint64_t b, const uint64_t* a, uint64_t* r) {
    uint64_t lo;
    uint64_t hi;
    __asm__(
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r0]\n\t"
        "adcxq %[hi], %[r1]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r1]\n\t"
        "adcxq %[hi], %[r2]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r2]\n\t"
        "adcxq %[hi], %[r3]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[r3]\n\t"
        : [r0] "+r"(r[0]), [r1] "+r"(r[1]), [r2] "+r"(r[2]), [r3] "+r"(r[3]), [lo] "=&r"(lo),
          [hi] "=&r"(hi)
        : "d"(b), [a] "r"(a), "m"(*reinterpret_cast<const uint64_t(*)[3]>(a))
        : "cc");
}

template <>
inline void mulxRow<4>(uint64_t b, const uint64_t* a, uint64_t* r) {
    uint64_t lo;
    uint64_t hi;
    __asm__(
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r0]\n\t"
        "adcxq %[hi], %[r1]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r1]\n\t"
        "adcxq %[hi], %[r2]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r2]\n\t"
        "adcxq %[hi], %[r3]\n\t"
        "mulxq 24(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r3]\n\t"
        "adcxq %[hi], %[r4]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[r4]\n\t"
        : [r0] "+r"(r[0]), [r1] "+r"(r[1]), [r2] "+r"(r[2]), [r3] "+r"(r[3]), [r4] "+r"(r[4]),
          [lo] "=&r"(lo), [hi] "=&r"(hi)
        : "d"(b), [a] "r"(a), "m"(*reinterpret_cast<const uint64_t(*)[4]>(a))
        : "cc");
}

template <>
inline void mulxRow<5>(uint64_t b, const uint64_t* a, uint64_t* r) {
    uint64_t lo;
    uint64_t hi;
    __asm__(
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r0]\n\t"
        "adcxq %[hi], %[r1]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r1]\n\t"
        "adcxq %[hi], %[r2]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r2]\n\t"
        "adcxq %[hi], %[r3]\n\t"
        "mulxq 24(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r3]\n\t"
        "adcxq %[hi], %[r4]\n\t"
        "mulxq 32(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r4]\n\t"
        "adcxq %[hi], %[r5]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[r5]\n\t"
        : [r0] "+r"(r[0]), [r1] "+r"(r[1]), [r2] "+r"(r[2]), [r3] "+r"(r[3]), [r4] "+r"(r[4]),
          [r5] "+r"(r[5]), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : "d"(b), [a] "r"(a), "m"(*reinterpret_cast<const uint64_t(*)[5]>(a))
        : "cc");
}

template <>
inline void mulxRow<6>(uint64_t b, const uint64_t* a, uint64_t* r) {
    uint64_t lo;
    uint64_t hi;
    __asm__(
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r0]\n\t"
        "adcxq %[hi], %[r1]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r1]\n\t"
        "adcxq %[hi], %[r2]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r2]\n\t"
        "adcxq %[hi], %[r3]\n\t"
        "mulxq 24(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r3]\n\t"
        "adcxq %[hi], %[r4]\n\t"
        "mulxq 32(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r4]\n\t"
        "adcxq %[hi], %[r5]\n\t"
        "mulxq 40(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r5]\n\t"
        "adcxq %[hi], %[r6]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[r6]\n\t"
        : [r0] "+r"(r[0]), [r1] "+r"(r[1]), [r2] "+r"(r[2]), [r3] "+r"(r[3]), [r4] "+r"(r[4]),
          [r5] "+r"(r[5]), [r6] "+r"(r[6]), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : "d"(b), [a] "r"(a), "m"(*reinterpret_cast<const uint64_t(*)[6]>(a))
        : "cc");
}

template <>
inline void mulxRow<7>(uint64_t b, const uint64_t* a, uint64_t* r) {
    uint64_t lo;
    uint64_t hi;
    __asm__(
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r0]\n\t"
        "adcxq %[hi], %[r1]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r1]\n\t"
        "adcxq %[hi], %[r2]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r2]\n\t"
        "adcxq %[hi], %[r3]\n\t"
        "mulxq 24(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r3]\n\t"
        "adcxq %[hi], %[r4]\n\t"
        "mulxq 32(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r4]\n\t"
        "adcxq %[hi], %[r5]\n\t"
        "mulxq 40(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r5]\n\t"
        "adcxq %[hi], %[r6]\n\t"
        "mulxq 48(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r6]\n\t"
        "adcxq %[hi], %[r7]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[r7]\n\t"
        : [r0] "+r"(r[0]), [r1] "+r"(r[1]), [r2] "+r"(r[2]), [r3] "+r"(r[3]), [r4] "+r"(r[4]),
          [r5] "+r"(r[5]), [r6] "+r"(r[6]), [r7] "+r"(r[7]), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : "d"(b), [a] "r"(a), "m"(*reinterpret_cast<const uint64_t(*)[7]>(a))
        : "cc");
}

template <>
inline void mulxRow<8>(uint64_t b, const uint64_t* a, uint64_t* r) {
    uint64_t lo;
    uint64_t hi;
    __asm__(
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r0]\n\t"
        "adcxq %[hi], %[r1]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r1]\n\t"
        "adcxq %[hi], %[r2]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r2]\n\t"
        "adcxq %[hi], %[r3]\n\t"
        "mulxq 24(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r3]\n\t"
        "adcxq %[hi], %[r4]\n\t"
        "mulxq 32(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r4]\n\t"
        "adcxq %[hi], %[r5]\n\t"
        "mulxq 40(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r5]\n\t"
        "adcxq %[hi], %[r6]\n\t"
        "mulxq 48(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r6]\n\t"
        "adcxq %[hi], %[r7]\n\t"
        "mulxq 56(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[r7]\n\t"
        "adcxq %[hi], %[r8]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[r8]\n\t"
        : [r0] "+r"(r[0]), [r1] "+r"(r[1]), [r2] "+r"(r[2]), [r3] "+r"(r[3]), [r4] "+r"(r[4]),
          [r5] "+r"(r[5]), [r6] "+r"(r[6]), [r7] "+r"(r[7]), [r8] "+r"(r[8]), [lo] "=&r"(lo),
          [hi] "=&r"(hi)
        : "d"(b), [a] "r"(a), "m"(*reinterpret_cast<const uint64_t(*)[8]>(a))
        : "cc");
}
#endif

}  // namespace icrypto::detail
