// Kuznyechik on the wide road: AVX-512 with GFNI, four blocks a register,
// no table lookups (so no cache lines that tell the data).
//
// The state is kept in the image of the cipher's field GF(2^8)/(x^8 + x^7 +
// x^6 + x + 1) in the AES field GF(2^8)/(x^8 + x^4 + x^3 + x + 1), whose
// multiplication GF2P8MULB computes: phi, a field isomorphism, is a linear
// map of bytes (one GF2P8AFFINEQB), applied to each block on the way in and
// undone on the way out, and to the round keys. In that image:
// - the S-box is phi(pi(phi^-1(v))), 256 bytes in four registers, looked up
//   128 bytes at a time by VPERMT2B and the halves chosen by the top bit;
// - the linear map L (and L^-1) is the sum over g = 0..15 of the block
//   rotated by g bytes times the constants D_g (byte j: phi(M[j][j+g])),
//   sixteen VPSHUFB and GF2P8MULB and a VPTERNLOG tree that also takes the
//   round key.
// The serial modes run one block at a time on this chain (about 13 cycles a
// round); the others take sixteen blocks, four registers, at a time.
//
// This file alone is compiled for these instructions (see CMakeLists.txt),
// so nothing in it may run before cpuHasAvx512Gfni() said yes.

#include <immintrin.h>

#include "pki/crypto/avx512_diagnostics.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "pki/crypto/kuznyechik_road.h"

namespace icrypto::detail {

namespace {

// ---- the tables, at compile time ----

constexpr uint8_t aesMul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) {
            product ^= a;
        }
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return product;
}

// A root of x^8 + x^7 + x^6 + x + 1 in the AES field: the image of x.
constexpr uint8_t findRoot() {
    for (int a = 2; a < 256; ++a) {
        const auto v = static_cast<uint8_t>(a);
        uint8_t power[9] = {1};
        for (int k = 1; k <= 8; ++k) {
            power[k] = aesMul(power[k - 1], v);
        }
        if ((power[8] ^ power[7] ^ power[6] ^ power[1] ^ power[0]) == 0) {
            return v;
        }
    }
    return 0;
}

using ByteMap = std::array<uint8_t, 256>;

constexpr ByteMap makePhi() {
    const uint8_t root = findRoot();
    uint8_t image[8] = {1};
    for (int k = 1; k < 8; ++k) {
        image[k] = aesMul(image[k - 1], root);
    }
    ByteMap phi{};
    for (int v = 0; v < 256; ++v) {
        uint8_t y = 0;
        for (int k = 0; k < 8; ++k) {
            if ((v >> k) & 1) {
                y ^= image[k];
            }
        }
        phi[v] = y;
    }
    return phi;
}

constexpr ByteMap invert(const ByteMap& map) {
    ByteMap inverse{};
    for (int v = 0; v < 256; ++v) {
        inverse[map[v]] = static_cast<uint8_t>(v);
    }
    return inverse;
}

constexpr ByteMap kPhi = makePhi();
constexpr ByteMap kPhiInverse = invert(kPhi);

// The GF2P8AFFINEQB matrix of a linear byte map: byte 7 - i of the word is
// row i, whose bit k is bit i of the image of bit k.
constexpr uint64_t affineMatrix(const ByteMap& map) {
    uint64_t matrix = 0;
    for (int i = 0; i < 8; ++i) {
        uint64_t row = 0;
        for (int k = 0; k < 8; ++k) {
            row |= uint64_t{static_cast<uint8_t>((map[1 << k] >> i) & 1)} << k;
        }
        matrix |= row << (8 * (7 - i));
    }
    return matrix;
}

constexpr uint64_t kPhiMatrix = affineMatrix(kPhi);
constexpr uint64_t kPhiInverseMatrix = affineMatrix(kPhiInverse);

using Wide = std::array<uint8_t, 64>;

// The S-box (or its inverse) in the image, as four registers of 64 bytes.
constexpr std::array<Wide, 4> makeSbox(bool inverse) {
    std::array<Wide, 4> sbox{};
    for (int v = 0; v < 256; ++v) {
        const uint8_t x = kPhiInverse[v];
        const uint8_t s = inverse ? kKuznyechikInversePi[x] : kGostPi[x];
        sbox[v / 64][v % 64] = kPhi[s];
    }
    return sbox;
}

// Rotation by g bytes within each 128-bit lane: byte j takes byte j + g.
constexpr std::array<Wide, 16> makeRotations() {
    std::array<Wide, 16> rotations{};
    for (int g = 0; g < 16; ++g) {
        for (int j = 0; j < 64; ++j) {
            rotations[g][j] = static_cast<uint8_t>((j + g) & 15);
        }
    }
    return rotations;
}

// D_g: byte j the image of M[j][j + g], M the matrix of L (or L^-1): column
// i is the map of the block with byte i one.
constexpr std::array<Wide, 16> makeLinear(bool inverse) {
    uint8_t m[16][16]{};
    for (int i = 0; i < 16; ++i) {
        KuznyechikBlock unit{};
        unit[i] = 1;
        const KuznyechikBlock column =
            inverse ? kuznyechikLinearInverse(unit) : kuznyechikLinear(unit);
        for (int j = 0; j < 16; ++j) {
            m[j][i] = column[j];
        }
    }
    std::array<Wide, 16> d{};
    for (int g = 0; g < 16; ++g) {
        for (int j = 0; j < 64; ++j) {
            d[g][j] = kPhi[m[j & 15][((j & 15) + g) & 15]];
        }
    }
    return d;
}

alignas(64) constexpr std::array<Wide, 4> kSbox = makeSbox(false);
alignas(64) constexpr std::array<Wide, 4> kSboxInverse = makeSbox(true);
alignas(64) constexpr std::array<Wide, 16> kRotations = makeRotations();
alignas(64) constexpr std::array<Wide, 16> kLinear = makeLinear(false);
alignas(64) constexpr std::array<Wide, 16> kLinearInverse = makeLinear(true);

static_assert(findRoot() != 0);
static_assert(kPhi[1] == 1 && aesMul(kPhi[0x02], kPhi[0x87]) == kPhi[kuznyechikMul(0x02, 0x87)]);

// ---- the rounds ----

inline __m512i wide(const Wide& bytes) {
    return _mm512_load_si512(bytes.data());
}

inline __m512i toImage(__m512i x) {
    return _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(kPhiMatrix), 0);
}

inline __m512i fromImage(__m512i x) {
    return _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(kPhiInverseMatrix), 0);
}

inline __m512i xor3(__m512i a, __m512i b, __m512i c) {
    return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}

// The round keys in the image, each in all four lanes.
struct WideKeys {
    __m512i k[10];
};

inline WideKeys loadKeys(const KuznyechikKeys& keys) {
    WideKeys wide;
    for (int r = 0; r < 10; ++r) {
        wide.k[r] = toImage(
            _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(keys.k[r]))));
    }
    return wide;
}

inline __m512i substitute(__m512i x, const std::array<Wide, 4>& table) {
    const __m512i low = _mm512_permutex2var_epi8(wide(table[0]), x, wide(table[1]));
    const __m512i high = _mm512_permutex2var_epi8(wide(table[2]), x, wide(table[3]));
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
}

// Byte j of y + g (within its block) times D_g.
inline __m512i term(__m512i y, const std::array<Wide, 16>& d, int g) {
    return _mm512_gf2p8mul_epi8(_mm512_shuffle_epi8(y, wide(kRotations[g])), wide(d[g]));
}

// L (or L^-1) of y, XORed with the key. Written out, so that the sixteen
// terms stay in registers (as an array they go through the stack, which
// costs the serial modes a third of their speed).
inline __m512i linear(__m512i y, const std::array<Wide, 16>& d, __m512i key) {
    const __m512i a = xor3(_mm512_gf2p8mul_epi8(y, wide(d[0])), term(y, d, 1), term(y, d, 2));
    const __m512i b = xor3(term(y, d, 3), term(y, d, 4), term(y, d, 5));
    const __m512i c = xor3(term(y, d, 6), term(y, d, 7), term(y, d, 8));
    const __m512i e = xor3(term(y, d, 9), term(y, d, 10), term(y, d, 11));
    const __m512i f = xor3(term(y, d, 12), term(y, d, 13), term(y, d, 14));
    return xor3(xor3(a, b, c), xor3(e, f, term(y, d, 15)), key);
}

// One block on the serial chain, in both halves of a 256-bit register: the
// S-box on a whole register (only its lookups index 128 bytes), the linear
// map as two halves of eight terms each (g and g + 8), summed across the
// halves by one swap, which leaves the sum in both. Its chain is shorter
// than sixteen terms on one block's 128 bits, which wait on the multiplier.
using Half = std::array<uint8_t, 32>;

constexpr std::array<Half, 8> makeHalfRotations() {
    std::array<Half, 8> rotations{};
    for (int q = 0; q < 8; ++q) {
        for (int j = 0; j < 32; ++j) {
            rotations[q][j] = static_cast<uint8_t>(((j & 15) + q + (j >= 16 ? 8 : 0)) & 15);
        }
    }
    return rotations;
}

constexpr std::array<Half, 8> makeHalfLinear(const std::array<Wide, 16>& d) {
    std::array<Half, 8> halves{};
    for (int q = 0; q < 8; ++q) {
        for (int j = 0; j < 32; ++j) {
            halves[q][j] = d[q + (j >= 16 ? 8 : 0)][j & 15];
        }
    }
    return halves;
}

alignas(32) constexpr std::array<Half, 8> kHalfRotations = makeHalfRotations();
alignas(32) constexpr std::array<Half, 8> kHalfLinear = makeHalfLinear(kLinear);

inline __m256i half(const Half& bytes) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes.data()));
}

inline __m256i xor3(__m256i a, __m256i b, __m256i c) {
    return _mm256_ternarylogic_epi64(a, b, c, 0x96);
}

inline __m256i term(__m256i y, int q) {
    return _mm256_gf2p8mul_epi8(_mm256_shuffle_epi8(y, half(kHalfRotations[q])),
                                half(kHalfLinear[q]));
}

// L(y) ^ key in both halves; key is the round key in the low half, zero in
// the high one.
inline __m256i linear(__m256i y, __m256i key) {
    const __m256i a = xor3(term(y, 0), term(y, 1), term(y, 2));
    const __m256i b = xor3(term(y, 3), term(y, 4), term(y, 5));
    const __m256i c = xor3(term(y, 6), term(y, 7), key);
    const __m256i sum = xor3(a, b, c);
    return _mm256_xor_si256(sum, _mm256_permute2x128_si256(sum, sum, 1));
}

inline __m256i substitute(__m256i x) {
    return _mm512_castsi512_si256(substitute(_mm512_castsi256_si512(x), kSbox));
}

inline __m256i lowHalf(__m512i x) {
    return _mm256_zextsi128_si256(_mm512_castsi512_si128(x));
}

// Rounds 1..9 from the input of the first S-box (the block XOR K1), the
// last key XORed with `last` too.
inline __m512i forwardRounds(__m512i x, const WideKeys& keys, __m512i last) {
    __m256i y = _mm512_castsi512_si256(x);
    for (int r = 1; r < 9; ++r) {
        y = linear(substitute(y), lowHalf(keys.k[r]));
    }
    y = linear(substitute(y), lowHalf(_mm512_xor_si512(keys.k[9], last)));
    return _mm512_castsi256_si512(y);
}

template <size_t N, typename F>
inline void forRegisters(F f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<size_t, I>()), ...);
    }
    (std::make_index_sequence<N>());
}

template <size_t N>
inline void encryptRegisters(const WideKeys& keys, __m512i (&x)[N]) {
    forRegisters<N>([&](auto i) { x[i] = _mm512_xor_si512(toImage(x[i]), keys.k[0]); });
    for (int r = 1; r < 10; ++r) {
        forRegisters<N>(
            [&](auto i) { x[i] = linear(substitute(x[i], kSbox), kLinear, keys.k[r]); });
    }
    forRegisters<N>([&](auto i) { x[i] = fromImage(x[i]); });
}

// With the decryption keys (L^-1 of K2..K10): x = S^-1(L^-1(x) ^ L^-1(Ki))
// from K10 down to K2, then XOR K1.
template <size_t N>
inline void decryptRegisters(const WideKeys& keys, __m512i (&x)[N]) {
    forRegisters<N>([&](auto i) { x[i] = toImage(x[i]); });
    for (int r = 9; r > 0; --r) {
        forRegisters<N>([&](auto i) {
            x[i] = substitute(linear(x[i], kLinearInverse, keys.k[r]), kSboxInverse);
        });
    }
    forRegisters<N>([&](auto i) { x[i] = fromImage(_mm512_xor_si512(x[i], keys.k[0])); });
}

// ---- runs of blocks ----

constexpr size_t kRegisters = 4;
constexpr size_t kBatch = 4 * kRegisters;

// The 64-bit words of register i that hold blocks below `blocks`.
inline __mmask8 laneMask(size_t blocks, size_t i) {
    const size_t have = blocks > 4 * i ? std::min<size_t>(blocks - 4 * i, 4) : 0;
    return static_cast<__mmask8>((1u << (2 * have)) - 1);
}

inline __m512i loadBlocks(const uint8_t* p, size_t blocks, size_t i) {
    return _mm512_maskz_loadu_epi64(laneMask(blocks, i), p + 64 * i);
}

inline void storeBlocks(uint8_t* p, size_t blocks, size_t i, __m512i v) {
    _mm512_mask_storeu_epi64(p + 64 * i, laneMask(blocks, i), v);
}

inline __m512i broadcastBlock(const uint8_t* p) {
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline void storeBlock(uint8_t* p, __m512i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_castsi512_si128(v));
}

// Batches of up to kBatch blocks: load, f(registers, blocks), store.
template <typename F>
inline void batches(const uint8_t* input, uint8_t* output, size_t blocks, F f) {
    while (blocks > 0) {
        const size_t n = std::min(blocks, kBatch);
        __m512i x[kRegisters];
        forRegisters<kRegisters>([&](auto i) { x[i] = loadBlocks(input, n, i); });
        f(x, n);
        forRegisters<kRegisters>([&](auto i) { storeBlocks(output, n, i, x[i]); });
        blocks -= n;
        input += 16 * n;
        output += 16 * n;
    }
}

// Register i's blocks, each one moved up a block: the last block before
// them (lane 3 of `before`) and their first three.
inline __m512i previousBlocks(__m512i x, __m512i before) {
    return _mm512_alignr_epi64(x, before, 6);
}

// The register before register i of a batch; the first one's is `before`.
template <size_t I>
inline __m512i registerBefore(const __m512i (&x)[kRegisters], std::integral_constant<size_t, I>,
                              __m512i before) {
    if constexpr (I == 0) {
        return before;
    } else {
        return x[I - 1];
    }
}

__attribute__((flatten)) void encryptBlocks(const KuznyechikKeys& keys, const uint8_t* input,
                                            uint8_t* output, size_t blocks) {
    const WideKeys k = loadKeys(keys);
    batches(input, output, blocks, [&](auto& x, size_t) { encryptRegisters(k, x); });
}

__attribute__((flatten)) void decryptBlocks(const KuznyechikKeys& keys, const uint8_t* input,
                                            uint8_t* output, size_t blocks) {
    const WideKeys k = loadKeys(keys);
    batches(input, output, blocks, [&](auto& x, size_t) { decryptRegisters(k, x); });
}

// The serial modes: one block at a time (in all four lanes), each step's
// next input folded into the last round key, off the chain, so the chain is
// the rounds alone.
__attribute__((flatten)) void cbcEncrypt(const KuznyechikKeys& keys, uint8_t* chain,
                                         const uint8_t* input, uint8_t* output, size_t blocks) {
    if (blocks == 0) {
        return;
    }
    const WideKeys k = loadKeys(keys);
    const auto whitened = [&](const uint8_t* p) {
        return _mm512_xor_si512(toImage(broadcastBlock(p)), k.k[0]);
    };
    __m512i next = whitened(input);
    __m512i x = _mm512_xor_si512(toImage(broadcastBlock(chain)), next);
    for (size_t b = 0; b < blocks; ++b) {
        // The rounds give C ^ (P' ^ K1) for the next plaintext P'.
        const __m512i following = b + 1 < blocks ? whitened(input + 16 * (b + 1)) : k.k[0];
        x = forwardRounds(x, k, following);
        storeBlock(output + 16 * b, fromImage(_mm512_xor_si512(x, following)));
    }
    storeBlock(chain, fromImage(_mm512_xor_si512(x, k.k[0])));
}

__attribute__((flatten)) void cfbEncrypt(const KuznyechikKeys& keys, uint8_t* chain,
                                         const uint8_t* input, uint8_t* output, size_t blocks) {
    const WideKeys k = loadKeys(keys);
    // x is C ^ K1, the input of the next first S-box.
    __m512i x = _mm512_xor_si512(toImage(broadcastBlock(chain)), k.k[0]);
    for (size_t b = 0; b < blocks; ++b) {
        const __m512i plain = _mm512_xor_si512(toImage(broadcastBlock(input + 16 * b)), k.k[0]);
        x = forwardRounds(x, k, plain);
        storeBlock(output + 16 * b, fromImage(_mm512_xor_si512(x, k.k[0])));
    }
    storeBlock(chain, fromImage(_mm512_xor_si512(x, k.k[0])));
}

__attribute__((flatten)) void ofb(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                                  uint8_t* output, size_t blocks) {
    const WideKeys k = loadKeys(keys);
    // x is the gamma ^ K1.
    __m512i x = _mm512_xor_si512(toImage(broadcastBlock(chain)), k.k[0]);
    for (size_t b = 0; b < blocks; ++b) {
        x = forwardRounds(x, k, k.k[0]);
        const __m512i gamma = fromImage(_mm512_xor_si512(x, k.k[0]));
        storeBlock(output + 16 * b, _mm512_xor_si512(gamma, broadcastBlock(input + 16 * b)));
    }
    storeBlock(chain, fromImage(_mm512_xor_si512(x, k.k[0])));
}

__attribute__((flatten)) void mac(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                                  size_t blocks) {
    if (blocks == 0) {
        return;
    }
    const WideKeys k = loadKeys(keys);
    const auto whitened = [&](const uint8_t* p) {
        return _mm512_xor_si512(toImage(broadcastBlock(p)), k.k[0]);
    };
    // x is the state ^ (next block ^ K1).
    __m512i x = _mm512_xor_si512(toImage(broadcastBlock(chain)), whitened(input));
    __m512i following = k.k[0];
    for (size_t b = 0; b < blocks; ++b) {
        following = b + 1 < blocks ? whitened(input + 16 * (b + 1)) : k.k[0];
        x = forwardRounds(x, k, following);
    }
    storeBlock(chain, fromImage(_mm512_xor_si512(x, following)));
}

__attribute__((flatten)) void cbcDecrypt(const KuznyechikKeys& keys, uint8_t* chain,
                                         const uint8_t* input, uint8_t* output, size_t blocks) {
    const WideKeys k = loadKeys(keys);
    __m512i before = broadcastBlock(chain);
    batches(input, output, blocks, [&](auto& x, size_t n) {
        __m512i cipher[kRegisters];
        forRegisters<kRegisters>([&](auto i) { cipher[i] = x[i]; });
        const __m128i last =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 16 * (n - 1)));
        decryptRegisters(k, x);
        forRegisters<kRegisters>([&](auto i) {
            x[i] = _mm512_xor_si512(x[i],
                                    previousBlocks(cipher[i], registerBefore(cipher, i, before)));
        });
        before = _mm512_broadcast_i32x4(last);
        input += 16 * n;
    });
    storeBlock(chain, before);
}

__attribute__((flatten)) void cfbDecrypt(const KuznyechikKeys& keys, uint8_t* chain,
                                         const uint8_t* input, uint8_t* output, size_t blocks) {
    const WideKeys k = loadKeys(keys);
    __m512i before = broadcastBlock(chain);
    batches(input, output, blocks, [&](auto& x, size_t n) {
        __m512i gamma[kRegisters];
        forRegisters<kRegisters>(
            [&](auto i) { gamma[i] = previousBlocks(x[i], registerBefore(x, i, before)); });
        const __m128i last =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 16 * (n - 1)));
        encryptRegisters(k, gamma);
        forRegisters<kRegisters>([&](auto i) { x[i] = _mm512_xor_si512(x[i], gamma[i]); });
        before = _mm512_broadcast_i32x4(last);
        input += 16 * n;
    });
    storeBlock(chain, before);
}

// The counter as a little-endian 128-bit number in every lane, the blocks
// one apart; a batch over which the low half would carry is made one block
// at a time.
__attribute__((flatten)) void ctr(const KuznyechikKeys& keys, uint8_t* counter,
                                  const uint8_t* input, uint8_t* output, size_t blocks) {
    const WideKeys k = loadKeys(keys);
    const __m512i reverse =
        _mm512_broadcast_i32x4(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m512i laneSteps = _mm512_set_epi64(0, 3, 0, 2, 0, 1, 0, 0);
    const __m512i registerStep = _mm512_set_epi64(0, 4, 0, 4, 0, 4, 0, 4);
    __m128i value = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counter)),
                                     _mm512_castsi512_si128(reverse));
    const auto advance = [&](uint64_t by) {
        const auto before = static_cast<uint64_t>(_mm_cvtsi128_si64(value));
        value = _mm_add_epi64(value, _mm_set_epi64x(0, static_cast<long long>(by)));
        if (static_cast<uint64_t>(_mm_cvtsi128_si64(value)) < before) {
            value = _mm_add_epi64(value, _mm_set_epi64x(1, 0));
        }
    };
    batches(input, output, blocks, [&](auto& x, size_t n) {
        __m512i gamma[kRegisters];
        const auto low = static_cast<uint64_t>(_mm_cvtsi128_si64(value));
        if (low <= UINT64_MAX - kBatch) {
            __m512i next = _mm512_add_epi64(_mm512_broadcast_i32x4(value), laneSteps);
            forRegisters<kRegisters>([&](auto i) {
                gamma[i] = _mm512_shuffle_epi8(next, reverse);
                next = _mm512_add_epi64(next, registerStep);
            });
            advance(n);
        } else {
            alignas(64) uint8_t counters[16 * kBatch];
            for (size_t b = 0; b < kBatch; ++b) {
                _mm_store_si128(reinterpret_cast<__m128i*>(counters + 16 * b),
                                _mm_shuffle_epi8(value, _mm512_castsi512_si128(reverse)));
                if (b < n) {
                    advance(1);
                }
            }
            forRegisters<kRegisters>(
                [&](auto i) { gamma[i] = _mm512_load_si512(counters + 64 * i); });
        }
        encryptRegisters(k, gamma);
        forRegisters<kRegisters>([&](auto i) { x[i] = _mm512_xor_si512(x[i], gamma[i]); });
    });
    _mm_storeu_si128(reinterpret_cast<__m128i*>(counter),
                     _mm_shuffle_epi8(value, _mm512_castsi512_si128(reverse)));
}

}  // namespace

constexpr KuznyechikRoad kKuznyechikAvx512 = {
    encryptBlocks, decryptBlocks, cbcEncrypt, cbcDecrypt, cfbEncrypt, cfbDecrypt, ofb, ctr, mac};

}  // namespace icrypto::detail
