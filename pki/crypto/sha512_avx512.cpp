// SHA-512 with the schedule on AVX-512's 256-bit forms, whose rotations and
// three-way XOR halve the vector work of AVX2. This file alone is compiled
// for AVX-512F/VL and BMI2 (see CMakeLists.txt), so nothing in it may run
// before cpuHasAvx512VlAndBmi2() said yes.

#include "pki/crypto/sha512_pair_schedule.h"
#include "pki/crypto/sha_compress.h"

namespace icrypto::detail {

namespace {

// 0x96: the truth table of a ^ b ^ c.
constexpr int kXorOfThree = 0x96;

struct RotatedSigmas {
    __attribute__((always_inline)) static __m256i small0(__m256i x) {
        return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, 1), _mm256_ror_epi64(x, 8),
                                         _mm256_srli_epi64(x, 7), kXorOfThree);
    }
    __attribute__((always_inline)) static __m256i small1(__m256i x) {
        return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, 19), _mm256_ror_epi64(x, 61),
                                         _mm256_srli_epi64(x, 6), kXorOfThree);
    }
};

}  // namespace

__attribute__((aligned(64))) void sha512CompressAvx512(uint64_t state[8], const uint8_t* blocks,
                                                       size_t count, const uint8_t* last,
                                                       size_t lastCount) {
    sha512CompressPairs<RotatedSigmas>(state, blocks, count, last, lastCount);
}

}  // namespace icrypto::detail
