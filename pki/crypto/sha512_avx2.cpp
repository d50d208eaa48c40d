// SHA-512 with the schedule on AVX2. This file alone is compiled for AVX2
// and BMI2 (see CMakeLists.txt), so nothing in it may run before
// cpuHasAvx2AndBmi2() said yes.

#include "pki/crypto/sha512_pair_schedule.h"
#include "pki/crypto/sha_compress.h"

namespace icrypto::detail {

namespace {

template <int N>
__m256i rotateRight(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi64(x, N), _mm256_slli_epi64(x, 64 - N));
}

struct ShiftedSigmas {
    __attribute__((always_inline)) static __m256i small0(__m256i x) {
        return _mm256_xor_si256(_mm256_xor_si256(rotateRight<1>(x), rotateRight<8>(x)),
                                _mm256_srli_epi64(x, 7));
    }

    __attribute__((always_inline)) static __m256i small1(__m256i x) {
        return _mm256_xor_si256(_mm256_xor_si256(rotateRight<19>(x), rotateRight<61>(x)),
                                _mm256_srli_epi64(x, 6));
    }
};

}  // namespace

// Aligned to a cache line, so that the loop sits the same way relative to
// the instruction fetch blocks in every binary that links it.
__attribute__((aligned(64))) void sha512CompressAvx2(uint64_t state[8], const uint8_t* blocks,
                                                     size_t count, const uint8_t* last,
                                                     size_t lastCount) {
    sha512CompressPairs<ShiftedSigmas>(state, blocks, count, last, lastCount);
}

}  // namespace icrypto::detail
