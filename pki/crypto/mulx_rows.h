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

// clang-format off
#define ICRYPTO_MULX_STEP(offset, low, high)   \
    "mulxq " #offset "(%[a]), %[lo], %[hi]\n\t" \
    "adoxq %[lo], %[" #low "]\n\t"               \
    "adcxq %[hi], %[" #high "]\n\t"
#define ICRYPTO_MULX_STEPS_1 ICRYPTO_MULX_STEP(0, r0, r1)
#define ICRYPTO_MULX_STEPS_2 ICRYPTO_MULX_STEPS_1 ICRYPTO_MULX_STEP(8, r1, r2)
#define ICRYPTO_MULX_STEPS_3 ICRYPTO_MULX_STEPS_2 ICRYPTO_MULX_STEP(16, r2, r3)
#define ICRYPTO_MULX_STEPS_4 ICRYPTO_MULX_STEPS_3 ICRYPTO_MULX_STEP(24, r3, r4)
#define ICRYPTO_MULX_STEPS_5 ICRYPTO_MULX_STEPS_4 ICRYPTO_MULX_STEP(32, r4, r5)
#define ICRYPTO_MULX_STEPS_6 ICRYPTO_MULX_STEPS_5 ICRYPTO_MULX_STEP(40, r5, r6)
#define ICRYPTO_MULX_STEPS_7 ICRYPTO_MULX_STEPS_6 ICRYPTO_MULX_STEP(48, r6, r7)
#define ICRYPTO_MULX_STEPS_8 ICRYPTO_MULX_STEPS_7 ICRYPTO_MULX_STEP(56, r7, r8)
#define ICRYPTO_MULX_OUT_1 [r0] "+r"(r[0]), [r1] "+r"(r[1])
#define ICRYPTO_MULX_OUT_2 ICRYPTO_MULX_OUT_1, [r2] "+r"(r[2])
#define ICRYPTO_MULX_OUT_3 ICRYPTO_MULX_OUT_2, [r3] "+r"(r[3])
#define ICRYPTO_MULX_OUT_4 ICRYPTO_MULX_OUT_3, [r4] "+r"(r[4])
#define ICRYPTO_MULX_OUT_5 ICRYPTO_MULX_OUT_4, [r5] "+r"(r[5])
#define ICRYPTO_MULX_OUT_6 ICRYPTO_MULX_OUT_5, [r6] "+r"(r[6])
#define ICRYPTO_MULX_OUT_7 ICRYPTO_MULX_OUT_6, [r7] "+r"(r[7])
#define ICRYPTO_MULX_OUT_8 ICRYPTO_MULX_OUT_7, [r8] "+r"(r[8])
#define ICRYPTO_MULX_ROW(L, last)                                                       \
    template <>                                                                         \
    inline void mulxRow<L>(uint64_t b, const uint64_t* a, uint64_t* r) {                \
        uint64_t lo;                                                                    \
        uint64_t hi;                                                                    \
        __asm__("xorl %k[lo], %k[lo]\n\t" ICRYPTO_MULX_STEPS_##L                         \
                "movl $0, %k[lo]\n\t"                                                    \
                "adoxq %[lo], %[" #last "]\n\t"                                          \
                : ICRYPTO_MULX_OUT_##L, [lo] "=&r"(lo), [hi] "=&r"(hi)                  \
                : "d"(b), [a] "r"(a), "m"(*reinterpret_cast<const uint64_t(*)[L]>(a))   \
                : "cc");                                                                \
    }
ICRYPTO_MULX_ROW(1, r1)
ICRYPTO_MULX_ROW(2, r2)
ICRYPTO_MULX_ROW(3, r3)
ICRYPTO_MULX_ROW(4, r4)
ICRYPTO_MULX_ROW(5, r5)
ICRYPTO_MULX_ROW(6, r6)
ICRYPTO_MULX_ROW(7, r7)
ICRYPTO_MULX_ROW(8, r8)
// clang-format on

#undef ICRYPTO_MULX_ROW
#undef ICRYPTO_MULX_OUT_1
#undef ICRYPTO_MULX_STEPS_1
#undef ICRYPTO_MULX_OUT_2
#undef ICRYPTO_MULX_STEPS_2
#undef ICRYPTO_MULX_OUT_3
#undef ICRYPTO_MULX_STEPS_3
#undef ICRYPTO_MULX_OUT_4
#undef ICRYPTO_MULX_STEPS_4
#undef ICRYPTO_MULX_OUT_5
#undef ICRYPTO_MULX_STEPS_5
#undef ICRYPTO_MULX_OUT_6
#undef ICRYPTO_MULX_STEPS_6
#undef ICRYPTO_MULX_OUT_7
#undef ICRYPTO_MULX_STEPS_7
#undef ICRYPTO_MULX_OUT_8
#undef ICRYPTO_MULX_STEPS_8
#undef ICRYPTO_MULX_STEP
#endif

}  // namespace icrypto::detail

namespace icrypto::detail {

#if defined(__x86_64__) && defined(__GNUC__)
// r[0..count-1] += a[0..count-1]·b, the limb that carries out returned:
// the rows of the long products of RSA's moduli. lea and jrcxz leave the
// flags alone, so that the two carry chains run through the loops.
// clang-format off
#define ICRYPTO_MULX_ADD(offset, index, into, from)                  \
    "mulxq " #offset "(%[a]" index "), %[low], %[" #into "]\n\t"    \
    "adcxq %[" #from "], %[low]\n\t"                                \
    "adoxq " #offset "(%[r]" index "), %[low]\n\t"                  \
    "movq %[low], " #offset "(%[r]" index ")\n\t"
#define ICRYPTO_MULX_ROW_END              \
    "movl $0, %k[low]\n\t"               \
    "adcxq %[low], %[high0]\n\t"         \
    "adoxq %[low], %[high0]\n\t"
// clang-format on

// count a non-zero multiple of four: four limbs a turn, the one counter an
// index that runs from -count up to zero.
inline uint64_t mulxAddRowOfQuads(uint64_t* r, const uint64_t* a, std::size_t count, uint64_t b) {
    uint64_t low;
    uint64_t high0;
    uint64_t high1;
    std::ptrdiff_t index = -static_cast<std::ptrdiff_t>(count);
    const uint64_t* aEnd = a + count;
    uint64_t* rEnd = r + count;
    // clang-format off
    __asm__ volatile(
        "xorl %k[high0], %k[high0]\n\t"
        "1:\n\t"
        ICRYPTO_MULX_ADD(0, ",%%rcx,8", high1, high0)
        ICRYPTO_MULX_ADD(8, ",%%rcx,8", high0, high1)
        ICRYPTO_MULX_ADD(16, ",%%rcx,8", high1, high0)
        ICRYPTO_MULX_ADD(24, ",%%rcx,8", high0, high1)
        "leaq 4(%%rcx), %%rcx\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        ICRYPTO_MULX_ROW_END
        : "+c"(index), [low] "=&r"(low), [high0] "=&r"(high0), [high1] "=&r"(high1)
        : "d"(b), [a] "r"(aEnd), [r] "r"(rEnd)
        : "cc", "memory");
    // clang-format on
    return high0;
}

// count a non-zero multiple of eight (the rows of 2048- and 4096-bit
// moduli): eight limbs a turn, half the loop's own instructions a limb.
inline uint64_t mulxAddRowOfOctets(uint64_t* r, const uint64_t* a, std::size_t count, uint64_t b) {
    uint64_t low;
    uint64_t high0;
    uint64_t high1;
    std::ptrdiff_t index = -static_cast<std::ptrdiff_t>(count);
    const uint64_t* aEnd = a + count;
    uint64_t* rEnd = r + count;
    // clang-format off
    __asm__ volatile(
        "xorl %k[high0], %k[high0]\n\t"
        "1:\n\t"
        ICRYPTO_MULX_ADD(0, ",%%rcx,8", high1, high0)
        ICRYPTO_MULX_ADD(8, ",%%rcx,8", high0, high1)
        ICRYPTO_MULX_ADD(16, ",%%rcx,8", high1, high0)
        ICRYPTO_MULX_ADD(24, ",%%rcx,8", high0, high1)
        ICRYPTO_MULX_ADD(32, ",%%rcx,8", high1, high0)
        ICRYPTO_MULX_ADD(40, ",%%rcx,8", high0, high1)
        ICRYPTO_MULX_ADD(48, ",%%rcx,8", high1, high0)
        ICRYPTO_MULX_ADD(56, ",%%rcx,8", high0, high1)
        "leaq 8(%%rcx), %%rcx\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        ICRYPTO_MULX_ROW_END
        : "+c"(index), [low] "=&r"(low), [high0] "=&r"(high0), [high1] "=&r"(high1)
        : "d"(b), [a] "r"(aEnd), [r] "r"(rEnd)
        : "cc", "memory");
    // clang-format on
    return high0;
}

// Any count: the leftover count % 4 limbs one at a time, then four a turn.
inline uint64_t mulxAddRow(uint64_t* r, const uint64_t* a, std::size_t count, uint64_t b) {
    if ((count & 7) == 0 && count != 0) {
        return mulxAddRowOfOctets(r, a, count, b);
    }
    if ((count & 3) == 0 && count != 0) {
        return mulxAddRowOfQuads(r, a, count, b);
    }
    uint64_t low;
    uint64_t high0;
    uint64_t high1;
    std::size_t singles = count & 3;
    const std::size_t quads = count >> 2;
    // clang-format off
    __asm__ volatile(
        "xorl %k[high0], %k[high0]\n\t"
        "jrcxz 2f\n\t"
        "1:\n\t"
        ICRYPTO_MULX_ADD(0, "", high1, high0)
        "movq %[high1], %[high0]\n\t"
        "leaq 8(%[a]), %[a]\n\t"
        "leaq 8(%[r]), %[r]\n\t"
        "leaq -1(%%rcx), %%rcx\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "movq %[quads], %%rcx\n\t"
        "jrcxz 4f\n\t"
        "3:\n\t"
        ICRYPTO_MULX_ADD(0, "", high1, high0)
        ICRYPTO_MULX_ADD(8, "", high0, high1)
        ICRYPTO_MULX_ADD(16, "", high1, high0)
        ICRYPTO_MULX_ADD(24, "", high0, high1)
        "leaq 32(%[a]), %[a]\n\t"
        "leaq 32(%[r]), %[r]\n\t"
        "leaq -1(%%rcx), %%rcx\n\t"
        "jrcxz 4f\n\t"
        "jmp 3b\n\t"
        "4:\n\t"
        ICRYPTO_MULX_ROW_END
        : [a] "+r"(a), [r] "+r"(r), "+c"(singles), [low] "=&r"(low), [high0] "=&r"(high0),
          [high1] "=&r"(high1)
        : "d"(b), [quads] "r"(quads)
        : "cc", "memory");
    // clang-format on
    return high0;
}
#undef ICRYPTO_MULX_ADD
#undef ICRYPTO_MULX_ROW_END
#endif

}  // namespace icrypto::detail
