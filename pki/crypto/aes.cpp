/*
 * Provides AES over whole 16-byte blocks: the key schedule, plain block encryption and decryption,
 * CBC and counter mode. The S-boxes and round tables are computed at compile time and drive a
 * portable version of each operation. At run time the public functions choose between that version
 * and ones built on processor instructions. A caller expands the key first, with the decrypt flag
 * matching the operation; counter mode uses the encryption schedule in both directions. The iv and
 * counter buffers are updated in place, so a long message can be handled in several calls.
 */
#include "pki/crypto/aes.h"

#include <array>
#include <bit>
#include <cstring>

#include "pki/crypto/aes_blocks.h"
#include "pki/crypto/cpu_road.h"
#include "pki/crypto/secure_wipe.h"

namespace icrypto {

namespace {

// Doubles an element of GF(2^8). A bit pushed out at the top is folded back with 0x1B: 0x57 gives
// 0xAE, and 0xAE gives 0x5C ^ 0x1B = 0x47.
constexpr uint8_t xtime(uint8_t a) {
    return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
}

// Multiplies by shifting and adding, where adding is XOR. For 0x57 times 3 the two set bits
// contribute 0x57 and 0xAE, together 0xF9.
constexpr uint8_t gfMul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) {
            product ^= a;
        }
        a = xtime(a);
        b >>= 1;
    }
    return product;
}

// The S-box: the inverse in GF(2^8) followed by the affine map. The powers
// of 3 run through every non-zero element, so the inverse of 3^i is
// 3^(255 - i): a walk over those tables instead of a search keeps the work at
// compile time within every compiler's evaluation limit.
constexpr std::array<uint8_t, 256> makeSbox() {
    std::array<uint8_t, 256> power{};
    std::array<uint8_t, 256> logarithm{};
    uint8_t element = 1;
    // Stops at 254 because 3^255 is 1 again and would overwrite logarithm[1]. Zero is no power of
    // 3, so logarithm[0] keeps a meaningless 0 and must not be used.
    for (int i = 0; i < 255; ++i) {
        power[i] = element;
        logarithm[element] = static_cast<uint8_t>(i);
        element = static_cast<uint8_t>(element ^ xtime(element));  // times 3
    }
    std::array<uint8_t, 256> sbox{};
    for (int x = 0; x < 256; ++x) {
        // Zero has no inverse and maps to itself by definition. The remainder matters for x = 1:
        // its logarithm is 0, and index 255 was not filled, while 255 % 255 leads to power[0] = 1.
        const uint8_t inverse = x == 0 ? 0 : power[(255 - logarithm[x]) % 255];
        uint8_t s = inverse;
        for (int shift = 1; shift < 5; ++shift) {
            // XORs in the inverse rotated left by 1 to 4 bits. For x = 1 that gives 0x1F, and with
            // 0x63 the entry 0x7C.
            s ^= static_cast<uint8_t>((inverse << shift) | (inverse >> (8 - shift)));
        }
        sbox[x] = s ^ 0x63;
    }
    return sbox;
}

constexpr auto kSbox = makeSbox();

constexpr std::array<uint8_t, 256> makeInverseSbox() {
    std::array<uint8_t, 256> inverse{};
    for (int x = 0; x < 256; ++x) {
        // The S-box is a permutation, so this fills all 256 entries; for example kSbox[0] is 0x63,
        // hence inverse[0x63] is 0.
        inverse[kSbox[x]] = static_cast<uint8_t>(x);
    }
    return inverse;
}

constexpr auto kInverseSbox = makeInverseSbox();

using Table = std::array<uint32_t, 256>;

// Column (2s, s, s, 3s) and its inverse (14t, 9t, 13t, 11t), most
// significant byte first, rotated right by 8 * index.
constexpr Table makeTable(bool inverse, int index) {
    Table table{};
    for (int x = 0; x < 256; ++x) {
        uint32_t column;
        if (inverse) {
            const uint8_t t = kInverseSbox[x];
            column = (uint32_t{gfMul(t, 14)} << 24) | (uint32_t{gfMul(t, 9)} << 16) |
                     (uint32_t{gfMul(t, 13)} << 8) | gfMul(t, 11);
        } else {
            const uint8_t s = kSbox[x];
            // For x = 0, s is 0x63, doubled 0xC6 and tripled 0xA5, so the column is 0xC66363A5.
            // Index 1 rotates it to 0xA5C66363.
            column = (uint32_t{xtime(s)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) |
                     static_cast<uint8_t>(xtime(s) ^ s);
        }
        table[x] = std::rotr(column, 8 * index);
    }
    return table;
}

// One table for each byte position of a column. They hold the same values rotated, which costs 4
// KB a set and spares the rotations in every round.
constexpr Table kTe[4] = {makeTable(false, 0), makeTable(false, 1), makeTable(false, 2),
                          makeTable(false, 3)};
constexpr Table kTd[4] = {makeTable(true, 0), makeTable(true, 1), makeTable(true, 2),
                          makeTable(true, 3)};

// Works byte by byte, so it needs no alignment and gives the same result on any host. The first
// byte, row 0 of the state, lands in the top bits.
inline uint32_t loadBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void storeBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint32_t subWord(uint32_t w) {
    return (uint32_t{kSbox[w >> 24]} << 24) | (uint32_t{kSbox[(w >> 16) & 0xFF]} << 16) |
           (uint32_t{kSbox[(w >> 8) & 0xFF]} << 8) | kSbox[w & 0xFF];
}

inline uint32_t byteAt(uint32_t w, int shift) {
    return (w >> shift) & 0xFF;
}

// Each table lookup does the substitution and column mixing of one byte at once. The whole input
// is loaded before the first store, so in and out may be the same buffer, which CBC encryption
// relies on.
void encryptBlock(const AesKeys& keys, const uint8_t* in, uint8_t* out) {
    const uint32_t* rk = keys.roundKeys;
    uint32_t s0 = loadBe32(in) ^ rk[0];
    uint32_t s1 = loadBe32(in + 4) ^ rk[1];
    uint32_t s2 = loadBe32(in + 8) ^ rk[2];
    uint32_t s3 = loadBe32(in + 12) ^ rk[3];
    for (uint32_t round = 1; round < keys.rounds; ++round) {
        rk += 4;
        // The row shift is in the choice of words: row r of column c comes from column c + r,
        // modulo 4. The results go to t0 to t3 first, because each of them needs the old columns.
        const uint32_t t0 = kTe[0][s0 >> 24] ^ kTe[1][byteAt(s1, 16)] ^ kTe[2][byteAt(s2, 8)] ^
                            kTe[3][s3 & 0xFF] ^ rk[0];
        const uint32_t t1 = kTe[0][s1 >> 24] ^ kTe[1][byteAt(s2, 16)] ^ kTe[2][byteAt(s3, 8)] ^
                            kTe[3][s0 & 0xFF] ^ rk[1];
        const uint32_t t2 = kTe[0][s2 >> 24] ^ kTe[1][byteAt(s3, 16)] ^ kTe[2][byteAt(s0, 8)] ^
                            kTe[3][s1 & 0xFF] ^ rk[2];
        const uint32_t t3 = kTe[0][s3 >> 24] ^ kTe[1][byteAt(s0, 16)] ^ kTe[2][byteAt(s1, 8)] ^
                            kTe[3][s2 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The last round has no column mixing, so it uses the bare S-box in place of the tables.
    const auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (uint32_t{kSbox[a >> 24]} << 24) | (uint32_t{kSbox[byteAt(b, 16)]} << 16) |
               (uint32_t{kSbox[byteAt(c, 8)]} << 8) | kSbox[d & 0xFF];
    };
    storeBe32(out, last(s0, s1, s2, s3) ^ rk[0]);
    storeBe32(out + 4, last(s1, s2, s3, s0) ^ rk[1]);
    storeBe32(out + 8, last(s2, s3, s0, s1) ^ rk[2]);
    storeBe32(out + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

// Has the same shape as encryption because the round keys were reversed and transformed by
// aesExpandKey. It needs a schedule made with decrypt set; an encryption schedule gives wrong
// output without any error.
void decryptBlock(const AesKeys& keys, const uint8_t* in, uint8_t* out) {
    const uint32_t* rk = keys.roundKeys;
    uint32_t s0 = loadBe32(in) ^ rk[0];
    uint32_t s1 = loadBe32(in + 4) ^ rk[1];
    uint32_t s2 = loadBe32(in + 8) ^ rk[2];
    uint32_t s3 = loadBe32(in + 12) ^ rk[3];
    for (uint32_t round = 1; round < keys.rounds; ++round) {
        rk += 4;
        // The rows shift the other way here: row r of column c comes from column c - r, modulo 4,
        // so s3 follows s0.
        const uint32_t t0 = kTd[0][s0 >> 24] ^ kTd[1][byteAt(s3, 16)] ^ kTd[2][byteAt(s2, 8)] ^
                            kTd[3][s1 & 0xFF] ^ rk[0];
        const uint32_t t1 = kTd[0][s1 >> 24] ^ kTd[1][byteAt(s0, 16)] ^ kTd[2][byteAt(s3, 8)] ^
                            kTd[3][s2 & 0xFF] ^ rk[1];
        const uint32_t t2 = kTd[0][s2 >> 24] ^ kTd[1][byteAt(s1, 16)] ^ kTd[2][byteAt(s0, 8)] ^
                            kTd[3][s3 & 0xFF] ^ rk[2];
        const uint32_t t3 = kTd[0][s3 >> 24] ^ kTd[1][byteAt(s2, 16)] ^ kTd[2][byteAt(s1, 8)] ^
                            kTd[3][s0 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (uint32_t{kInverseSbox[a >> 24]} << 24) |
               (uint32_t{kInverseSbox[byteAt(b, 16)]} << 16) |
               (uint32_t{kInverseSbox[byteAt(c, 8)]} << 8) | kInverseSbox[d & 0xFF];
    };
    storeBe32(out, last(s0, s3, s2, s1) ^ rk[0]);
    storeBe32(out + 4, last(s1, s0, s3, s2) ^ rk[1]);
    storeBe32(out + 8, last(s2, s1, s0, s3) ^ rk[2]);
    storeBe32(out + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

}  // namespace

// Fills keys for one direction. A key of other than 16, 24 or 32 bytes returns false and leaves
// keys untouched.
bool aesExpandKey(const uint8_t* key, size_t keyLength, bool decrypt, AesKeys& keys) {
    if (keyLength != 16 && keyLength != 24 && keyLength != 32) {
        return false;
    }
    // A 16-byte key has 4 words, 10 rounds and 44 schedule words; a 32-byte key has 8, 14 and 60,
    // the full size of w.
    const size_t nk = keyLength / 4;
    keys.rounds = static_cast<uint32_t>(nk + 6);
    const size_t total = 4 * (keys.rounds + 1);
    uint32_t w[60];
    for (size_t i = 0; i < nk; ++i) {
        w[i] = loadBe32(key + 4 * i);
    }
    uint8_t rcon = 1;
    for (size_t i = nk; i < total; ++i) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            t = subWord(std::rotl(t, 8)) ^ (uint32_t{rcon} << 24);
            // The constant doubles in the field and not as an integer: after 0x80 come 0x1B and
            // 0x36, which the ten steps of a 16-byte key reach.
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // An extra substitution halfway through each group of eight words, for 32-byte keys
            // alone.
            t = subWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    if (!decrypt) {
        for (size_t i = 0; i < total; ++i) {
            keys.roundKeys[i] = w[i];
        }
    } else {
        // The rounds in reverse order, InvMixColumns on all but the outer two.
        for (uint32_t r = 0; r <= keys.rounds; ++r) {
            for (int j = 0; j < 4; ++j) {
                uint32_t k = w[4 * (keys.rounds - r) + j];
                if (r != 0 && r != keys.rounds) {
                    // The kTd tables undo the S-box before mixing, so applying kSbox first cancels
                    // that and leaves the inverse column mixing by itself.
                    k = kTd[0][kSbox[k >> 24]] ^ kTd[1][kSbox[byteAt(k, 16)]] ^
                        kTd[2][kSbox[byteAt(k, 8)]] ^ kTd[3][kSbox[k & 0xFF]];
                }
                keys.roundKeys[4 * r + j] = k;
            }
        }
    }
    // The local array holds the whole schedule, which reveals the key, and would otherwise stay on
    // the stack.
    wipeMemory(w, sizeof w);
    return true;
}

namespace detail {

void aesEncryptPortable(const AesKeys& keys, const uint8_t* input, uint8_t* output, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        encryptBlock(keys, input + 16 * b, output + 16 * b);
    }
}

void aesDecryptPortable(const AesKeys& keys, const uint8_t* input, uint8_t* output, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        decryptBlock(keys, input + 16 * b, output + 16 * b);
    }
}

// The iv buffer doubles as the working block. It ends up holding the last ciphertext block, which
// is the iv for the next call.
void aesCbcEncryptPortable(const AesKeys& keys, uint8_t* iv, const uint8_t* input, uint8_t* output,
                           size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        for (size_t i = 0; i < kAesBlockSize; ++i) {
            iv[i] ^= input[16 * b + i];
        }
        encryptBlock(keys, iv, iv);
        std::memcpy(output + 16 * b, iv, kAesBlockSize);
    }
}

void aesCbcDecryptPortable(const AesKeys& keys, uint8_t* iv, const uint8_t* input, uint8_t* output,
                           size_t blocks) {
    uint8_t cipher[kAesBlockSize];
    for (size_t b = 0; b < blocks; ++b) {
        // Keeps the ciphertext before the output is written. When decrypting in place it would be
        // overwritten, yet it is needed as the iv of the next block.
        std::memcpy(cipher, input + 16 * b, kAesBlockSize);
        decryptBlock(keys, cipher, output + 16 * b);
        for (size_t i = 0; i < kAesBlockSize; ++i) {
            output[16 * b + i] ^= iv[i];
        }
        std::memcpy(iv, cipher, kAesBlockSize);
    }
}

void aesCtrPortable(const AesKeys& keys, uint8_t* counter, const uint8_t* input, uint8_t* output,
                    size_t blocks) {
    uint8_t gamma[kAesBlockSize];
    for (size_t b = 0; b < blocks; ++b) {
        // The cipher is applied to the counter and not to the data, so the same call both encrypts
        // and decrypts.
        encryptBlock(keys, counter, gamma);
        for (size_t i = 0; i < kAesBlockSize; ++i) {
            output[16 * b + i] = input[16 * b + i] ^ gamma[i];
        }
        // Adds one to a 16-byte big-endian number from its last byte, going on while a byte wraps
        // to zero: an ending of 00 FF becomes 01 00. A counter of all FF bytes becomes all zeros.
        for (size_t i = kAesBlockSize; i-- > 0;) {
            if (++counter[i] != 0) {
                break;
            }
        }
    }
    wipeMemory(gamma, sizeof gamma);
}

// The compiler's check. Every processor with AES-NI has SSE4.1 as well, but
// the file with the AES-NI functions is built for both, so both are asked.
bool cpuHasAesNi() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

// The compiler's AVX-512 checks include the operating system's saving of
// the 512-bit registers.
bool cpuHasVectorAes() {
    __builtin_cpu_init();
    if (!cpuHasLeaf7Ecx(1u << 9)) {
        return false;
    }
    // AES-NI is required here too, so a processor on the wide road can also run the AES-NI
    // functions. CBC encryption uses them there, and a lowered road limit may choose them.
    return cpuHasAesNi() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

}  // namespace detail

namespace {

// The widest road this processor runs, asked once; the road limit (for the
// tests and benchmarks) may hold a call to a narrower one.
CpuRoad aesRoad() {
    static const CpuRoad present = detail::cpuHasVectorAes() ? CpuRoad::Wide
                                   : detail::cpuHasAesNi()   ? CpuRoad::Vector
                                                             : CpuRoad::Portable;
    // The limit is applied on every call, so a change to it takes effect at once even though the
    // detection above ran a single time.
    return cpuRoadFor(present);
}

// All three candidates must have the same function type, as F is deduced from each of them.
template <typename F>
F pick(F portable, F aesNi, F vectorAes) {
    switch (aesRoad()) {
        case CpuRoad::Wide:
            return vectorAes;
        case CpuRoad::Vector:
            return aesNi;
        case CpuRoad::Portable:
            break;
    }
    return portable;
}

}  // namespace

// The length is given in blocks of 16 bytes, not in bytes, here and in the functions below;
// padding or a partial last block is up to the caller.
void aesEncryptBlocks(const AesKeys& keys, const uint8_t* input, uint8_t* output, size_t blocks) {
    pick(detail::aesEncryptPortable, detail::aesEncryptAesNi, detail::aesEncryptVectorAes)(
        keys, input, output, blocks);
}

void aesDecryptBlocks(const AesKeys& keys, const uint8_t* input, uint8_t* output, size_t blocks) {
    pick(detail::aesDecryptPortable, detail::aesDecryptAesNi, detail::aesDecryptVectorAes)(
        keys, input, output, blocks);
}

// One block waits for the one before it: the vector form has nothing to add.
void aesCbcEncrypt(const AesKeys& keys, uint8_t* iv, const uint8_t* input, uint8_t* output,
                   size_t blocks) {
    pick(detail::aesCbcEncryptPortable, detail::aesCbcEncryptAesNi, detail::aesCbcEncryptAesNi)(
        keys, iv, input, output, blocks);
}

void aesCbcDecrypt(const AesKeys& keys, uint8_t* iv, const uint8_t* input, uint8_t* output,
                   size_t blocks) {
    // Unlike encryption, decryption has all its inputs at hand, since each block needs just its
    // own ciphertext and the one before it. That lets the vector form work on several blocks at
    // once.
    pick(detail::aesCbcDecryptPortable, detail::aesCbcDecryptAesNi, detail::aesCbcDecryptVectorAes)(
        keys, iv, input, output, blocks);
}

void aesCtr(const AesKeys& keys, uint8_t* counter, const uint8_t* input, uint8_t* output,
            size_t blocks) {
    // Takes a schedule expanded with decrypt false, also when the data is being decrypted.
    pick(detail::aesCtrPortable, detail::aesCtrAesNi, detail::aesCtrVectorAes)(keys, counter, input,
                                                                               output, blocks);
}

}  // namespace icrypto
