#include "pki/crypto/gost3411.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pki/crypto/gost28147_rounds.h"
#include "pki/crypto/heap_record.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/secure_wipe.h"

namespace icrypto {

namespace {

using Block = uint64_t[4];

// The constant C3 of the key generation; C2 and C4 are zero.
constexpr uint64_t kC3[4] = {0xFF00FF00FF00FF00ull, 0x00FF00FF00FF00FFull, 0xFF0000FF00FFFF00ull,
                             0xFF00FFFF000000FFull};

// A(y4|y3|y2|y1) = (y1 ^ y2)|y4|y3|y2.
void transformA(uint64_t y[4]) {
    const uint64_t first = y[0] ^ y[1];
    y[0] = y[1];
    y[1] = y[2];
    y[2] = y[3];
    y[3] = first;
}

// The byte transposition P, read straight into eight 32-bit key words: key
// word j takes byte j of each 64-bit word, the first word lowest. It is a
// transpose of four rows of eight bytes, which SSE2 (part of every x86-64)
// does with four interleaves where the shifts and masks take some hundred
// operations; the key schedule is a sixth of a block's work.
void transformP(const uint64_t w[4], uint32_t key[8]) {
#if defined(__SSE2__)
    const __m128i rows01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    const __m128i rows23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2));
    const __m128i bytes01 = _mm_unpacklo_epi8(rows01, _mm_srli_si128(rows01, 8));
    const __m128i bytes23 = _mm_unpacklo_epi8(rows23, _mm_srli_si128(rows23, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(key), _mm_unpacklo_epi16(bytes01, bytes23));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(key + 4), _mm_unpackhi_epi16(bytes01, bytes23));
#else
    for (int j = 0; j < 8; ++j) {
        const int shift = 8 * j;
        key[j] = static_cast<uint32_t>((w[0] >> shift) & 0xFF) |
                 static_cast<uint32_t>((w[1] >> shift) & 0xFF) << 8 |
                 static_cast<uint32_t>((w[2] >> shift) & 0xFF) << 16 |
                 static_cast<uint32_t>((w[3] >> shift) & 0xFF) << 24;
    }
#endif
}

// One application of the mixing map psi to sixteen 16-bit words.
constexpr void psi(uint64_t y[4]) {
    uint64_t x = y[0] ^ (y[0] >> 32);
    x ^= x >> 16;
    const uint64_t fresh = (x ^ y[3] ^ (y[3] >> 48)) & 0xFFFF;
    y[0] = (y[0] >> 16) | (y[1] << 48);
    y[1] = (y[1] >> 16) | (y[2] << 48);
    y[2] = (y[2] >> 16) | (y[3] << 48);
    y[3] = (y[3] >> 16) | (fresh << 48);
}

// Four applications of psi at once: the four new words are XORs of known
// words except for a chain through each other, resolved by a prefix XOR over
// the 16-bit lanes.
void psi4(uint64_t y[4]) {
    const uint64_t shifted1 = (y[0] >> 16) | (y[1] << 48);
    const uint64_t shifted2 = (y[0] >> 32) | (y[1] << 32);
    const uint64_t shifted3 = (y[0] >> 48) | (y[1] << 16);
    uint64_t fresh = y[0] ^ shifted1 ^ shifted2 ^ shifted3 ^ y[3] ^ (y[3] >> 48);
    fresh ^= fresh << 16;
    fresh ^= fresh << 32;
    y[0] = y[1];
    y[1] = y[2];
    y[2] = y[3];
    y[3] = fresh;
}

void psiPower(uint64_t y[4], int count) {
    for (; count >= 4; count -= 4) {
        psi4(y);
    }
    for (; count > 0; --count) {
        psi(y);
    }
}

// psi is linear over whole 16-bit words: a power of it makes each output
// word the XOR of a fixed set of input words. Row i holds 0xFFFF in the
// output words that input word i goes into.
struct PsiPowerMasks {
    alignas(16) uint16_t rows[16][16] = {};
};

constexpr PsiPowerMasks psiPowerMasks(int count) {
    PsiPowerMasks masks;
    for (int i = 0; i < 16; ++i) {
        uint64_t y[4] = {};
        y[i / 4] = uint64_t{0xFFFF} << (16 * (i % 4));
        for (int applied = 0; applied < count; ++applied) {
            psi(y);
        }
        for (int j = 0; j < 16; ++j) {
            masks.rows[i][j] = static_cast<uint16_t>(y[j / 4] >> (16 * (j % 4)));
        }
    }
    return masks;
}

// psi to the power 61, the step's last mixing. Applied one word at a time
// it is a chain of sixteen dependent steps, about a seventh of a block's
// time; by its masks the sixteen words' terms are independent.
#if defined(__SSE2__)
constexpr PsiPowerMasks kPsi61 = psiPowerMasks(61);

// Word I of a half in every word of a register.
template <int I>
__m128i everyWordOf(__m128i half) {
    constexpr int kWord = (I % 4) * 0x55;
    if constexpr (I % 8 < 4) {
        return _mm_shuffle_epi32(_mm_shufflelo_epi16(half, kWord), 0x00);
    } else {
        return _mm_shuffle_epi32(_mm_shufflehi_epi16(half, kWord), 0xAA);
    }
}

void psi61(uint64_t y[4]) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2));
    __m128i outLow = _mm_setzero_si128();
    __m128i outHigh = _mm_setzero_si128();
    [&]<int... I>(std::integer_sequence<int, I...>) {
        (
            [&] {
                const __m128i word = everyWordOf<I>(I < 8 ? low : high);
                const auto* row = reinterpret_cast<const __m128i*>(kPsi61.rows[I]);
                outLow = _mm_xor_si128(outLow, _mm_and_si128(word, _mm_load_si128(row)));
                outHigh = _mm_xor_si128(outHigh, _mm_and_si128(word, _mm_load_si128(row + 1)));
            }(),
            ...);
    }
    (std::make_integer_sequence<int, 16>{});
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y), outLow);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 2), outHigh);
}
#else
void psi61(uint64_t y[4]) {
    psiPower(y, 61);
}
#endif

// Four encryptions under four keys, interleaved.
void encryptFour(const Gost28147Tables& tables, const uint32_t keys[4][8], const uint64_t in[4],
                 uint64_t out[4]) {
    uint32_t a[4];
    uint32_t b[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = static_cast<uint32_t>(in[i]);
        b[i] = static_cast<uint32_t>(in[i] >> 32);
    }
    // Unrolled whole: at -O2 the compiler keeps the loops, whose counting
    // was a sixth of the rounds' instructions, and the key words' offsets
    // become constants.
    auto rounds = [&](int first, int step) {
#pragma GCC unroll 4
        for (int r = 0; r < 8; r += 2) {
            const int ka = first + step * r;
            const int kb = first + step * (r + 1);
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) {
                b[i] ^= detail::substitute(tables, a[i] + keys[i][ka]);
            }
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) {
                a[i] ^= detail::substitute(tables, b[i] + keys[i][kb]);
            }
        }
    };
    rounds(0, 1);
    rounds(0, 1);
    rounds(0, 1);
    rounds(7, -1);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint64_t>(b[i]) | static_cast<uint64_t>(a[i]) << 32;
    }
}

// The step function H := f(H, M).
void step(const Gost28147Tables& tables, uint64_t h[4], const uint64_t m[4]) {
    uint32_t keys[4][8];
    uint64_t u[4] = {h[0], h[1], h[2], h[3]};
    uint64_t v[4] = {m[0], m[1], m[2], m[3]};
    uint64_t w[4];
    for (int j = 0; j < 4; ++j) {
        if (j > 0) {
            transformA(u);
            if (j == 2) {
                for (int i = 0; i < 4; ++i) {
                    u[i] ^= kC3[i];
                }
            }
            transformA(v);
            transformA(v);
        }
        for (int i = 0; i < 4; ++i) {
            w[i] = u[i] ^ v[i];
        }
        transformP(w, keys[j]);
    }
    uint64_t s[4];
    encryptFour(tables, keys, h, s);

    psiPower(s, 12);
    for (int i = 0; i < 4; ++i) {
        s[i] ^= m[i];
    }
    psi(s);
    for (int i = 0; i < 4; ++i) {
        s[i] ^= h[i];
    }
    psi61(s);
    std::copy(s, s + 4, h);
    wipeMemory(keys, sizeof keys);
    wipeMemory(u, sizeof u);
    wipeMemory(v, sizeof v);
    wipeMemory(w, sizeof w);
}

void add256(uint64_t sum[4], const uint64_t value[4]) {
    unsigned carry = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t partial = sum[i] + value[i];
        const unsigned carryOut = partial < sum[i];
        sum[i] = partial + carry;
        carry = carryOut | (sum[i] < partial);
    }
}

void loadBlock(const uint8_t* bytes, uint64_t block[4]) {
    std::memcpy(block, bytes, kGost3411BlockSize);
}

void hashBlock(HashRecord* record, const uint8_t* bytes) {
    uint64_t m[4];
    loadBlock(bytes, m);
    step(record->tables, record->h, m);
    const uint64_t bits[4] = {256, 0, 0, 0};
    add256(record->length, bits);
    add256(record->sum, m);
}

int checkRecord(const HashRecord* record) {
    return record->ready == 1 ? kOk : kNotReady;
}

}  // namespace

HashRecord* hashNew() {
    return newRecord<HashRecord>();
}

int hashInit(HashRecord* record, const SboxRecord* sbox, const uint8_t* startVector) {
    if (sbox->ready != 1) {
        return kNotReady;
    }
    record->tables = sbox->tables;
    loadBlock(startVector, record->startVector);
    record->ready = 1;
    return hashReset(record);
}

int hashReset(HashRecord* record) {
    if (const int code = checkRecord(record); code != kOk) {
        return code;
    }
    std::memset(record->length, 0, sizeof record->length);
    std::memset(record->sum, 0, sizeof record->sum);
    std::memcpy(record->h, record->startVector, sizeof record->h);
    wipeMemory(record->buffer, sizeof record->buffer);
    record->buffered = 0;
    return kOk;
}

int hashUpdate(HashRecord* record, const uint8_t* data, size_t length) {
    if (const int code = checkRecord(record); code != kOk) {
        return code;
    }
    // A full buffer waits for more bytes, so the last block of a message is
    // always the one the final step pads.
    while (length > 0) {
        if (record->buffered == kGost3411BlockSize) {
            hashBlock(record, record->buffer);
            record->buffered = 0;
        }
        if (record->buffered == 0) {
            while (length > kGost3411BlockSize) {
                hashBlock(record, data);
                data += kGost3411BlockSize;
                length -= kGost3411BlockSize;
            }
        }
        const size_t take = std::min<size_t>(length, kGost3411BlockSize - record->buffered);
        std::memcpy(record->buffer + record->buffered, data, take);
        record->buffered += static_cast<uint32_t>(take);
        data += take;
        length -= take;
    }
    return kOk;
}

int hashFinal(HashRecord* record, uint8_t* digest) {
    if (const int code = checkRecord(record); code != kOk) {
        return code;
    }
    const uint64_t bits[4] = {8ull * record->buffered, 0, 0, 0};
    add256(record->length, bits);
    std::memset(record->buffer + record->buffered, 0, kGost3411BlockSize - record->buffered);
    uint64_t last[4];
    loadBlock(record->buffer, last);
    add256(record->sum, last);
    step(record->tables, record->h, last);
    step(record->tables, record->h, record->length);
    step(record->tables, record->h, record->sum);
    wipeMemory(last, sizeof last);

    uint8_t littleEndian[kGost3411DigestSize];
    std::memcpy(littleEndian, record->h, sizeof littleEndian);
    std::reverse_copy(littleEndian, littleEndian + kGost3411DigestSize, digest);
    wipeMemory(littleEndian, sizeof littleEndian);
    return hashReset(record);
}

void hashFree(HashRecord* record) {
    freeRecord(record);
}

Gost3411::Gost3411(const Gost28147& cipher, const Bytes& startVector) {
    if (startVector.size() < kGost3411BlockSize) {
        throw Gost3411Error();
    }
    record_ = hashNew();
    if (record_ == nullptr) {
        throw Gost3411Error();
    }
    if (hashInit(record_, cipher.record(), startVector.data()) != kOk) {
        release();
        throw Gost3411Error();
    }
}

Gost3411::~Gost3411() {
    release();
}

void Gost3411::release() noexcept {
    hashFree(record_);
    record_ = nullptr;
}

void Gost3411::update(const Bytes& data) {
    update(data.data(), data.size());
}

void Gost3411::update(const uint8_t* data, size_t length) {
    if (record_ == nullptr || hashUpdate(record_, data, length) != kOk) {
        release();
        throw Gost3411Error();
    }
}

Bytes Gost3411::final(bool reversed) {
    Bytes digest(kGost3411DigestSize);
    if (record_ == nullptr || hashFinal(record_, digest.data()) != kOk) {
        release();
        throw Gost3411Error();
    }
    if (!reversed) {
        std::reverse(digest.begin(), digest.end());
    }
    return digest;
}

Bytes gost3411Hash(const Bytes& data) {
    const Gost28147 cipher(kSboxHashTest);
    Gost3411 hash(cipher, Bytes(kGost3411BlockSize, 0));
    hash.update(data);
    return hash.final(true);
}

}  // namespace icrypto
