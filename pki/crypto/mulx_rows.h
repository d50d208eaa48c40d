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
