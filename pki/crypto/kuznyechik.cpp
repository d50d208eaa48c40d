#include "pki/crypto/kuznyechik.h"

#include <array>
#include <cstring>

#include "pki/crypto/gost_pi.h"
#include "pki/crypto/kuznyechik_road.h"
#include "pki/crypto/secure_wipe.h"

namespace icrypto {

namespace detail {

namespace {

constexpr KuznyechikEntry toEntry(const KuznyechikBlock& b) {
    uint64_t lo = 0;
    uint64_t hi = 0;
    for (int i = 7; i >= 0; --i) {
        lo = (lo << 8) | b[i];
        hi = (hi << 8) | b[8 + i];
    }
    return {lo, hi};
}

// Entry v of table i: the linear map of the block whose byte i is S(v)
// (forward) or S^-1(v) after the inverse map (backward). The maps are linear
// over GF(2), so each entry is the XOR of the images of its set bits.
constexpr KuznyechikTables makeTables(bool inverse) {
    KuznyechikTables tables{};
    for (int i = 0; i < 16; ++i) {
        KuznyechikEntry basis[8]{};
        for (int bit = 0; bit < 8; ++bit) {
            KuznyechikBlock b{};
            b[i] = static_cast<uint8_t>(1 << bit);
            basis[bit] = toEntry(inverse ? kuznyechikLinearInverse(b) : kuznyechikLinear(b));
        }
        for (int v = 0; v < 256; ++v) {
            const uint8_t s = inverse ? kKuznyechikInversePi[v] : kGostPi[v];
            KuznyechikEntry e{0, 0};
            for (int bit = 0; bit < 8; ++bit) {
                if ((s >> bit) & 1) {
                    e.lo ^= basis[bit].lo;
                    e.hi ^= basis[bit].hi;
                }
            }
            tables[i][v] = e;
        }
    }
    return tables;
}

}  // namespace

alignas(64) constexpr KuznyechikTables kKuznyechikForward = makeTables(false);
alignas(64) constexpr KuznyechikTables kKuznyechikBackward = makeTables(true);

namespace {

inline uint8_t byteOf(uint64_t lo, uint64_t hi, int i) {
    return static_cast<uint8_t>((i < 8 ? lo : hi) >> (8 * (i & 7)));
}

// x := table lookups of the sixteen bytes of x.
inline void lookup(const KuznyechikTables& tables, uint64_t& lo, uint64_t& hi) {
    uint64_t nlo = 0;
    uint64_t nhi = 0;
    for (int i = 0; i < 8; ++i) {
        const KuznyechikEntry& e = tables[i][static_cast<uint8_t>(lo >> (8 * i))];
        nlo ^= e.lo;
        nhi ^= e.hi;
    }
    for (int i = 0; i < 8; ++i) {
        const KuznyechikEntry& e = tables[8 + i][static_cast<uint8_t>(hi >> (8 * i))];
        nlo ^= e.lo;
        nhi ^= e.hi;
    }
    lo = nlo;
    hi = nhi;
}

void encryptBlock(const KuznyechikKeys& keys, const uint8_t* in, uint8_t* out) {
    uint64_t lo;
    uint64_t hi;
    std::memcpy(&lo, in, 8);
    std::memcpy(&hi, in + 8, 8);
    for (int round = 0; round < 9; ++round) {
        lo ^= keys.k[round][0];
        hi ^= keys.k[round][1];
        lookup(kKuznyechikForward, lo, hi);
    }
    lo ^= keys.k[9][0];
    hi ^= keys.k[9][1];
    std::memcpy(out, &lo, 8);
    std::memcpy(out + 8, &hi, 8);
}

// The inverse linear map alone: the backward tables undo S^-1 when indexed
// by S(v).
void linearInverseOf(uint64_t& lo, uint64_t& hi) {
    uint64_t slo = 0;
    uint64_t shi = 0;
    for (int i = 0; i < 8; ++i) {
        slo |= uint64_t{kGostPi[byteOf(lo, hi, i)]} << (8 * i);
        shi |= uint64_t{kGostPi[byteOf(lo, hi, 8 + i)]} << (8 * i);
    }
    lo = slo;
    hi = shi;
    lookup(kKuznyechikBackward, lo, hi);
}

void decryptBlock(const KuznyechikKeys& keys, const uint8_t* in, uint8_t* out) {
    uint64_t lo;
    uint64_t hi;
    std::memcpy(&lo, in, 8);
    std::memcpy(&hi, in + 8, 8);
    // In the inverse-linear domain: b = L^-1(c) ^ L^-1(K10), then
    // b = L^-1(S^-1(b)) ^ L^-1(Ki) down to K2, then a = S^-1(b) ^ K1.
    linearInverseOf(lo, hi);
    lo ^= keys.k[9][0];
    hi ^= keys.k[9][1];
    for (int round = 8; round > 0; --round) {
        lookup(kKuznyechikBackward, lo, hi);
        lo ^= keys.k[round][0];
        hi ^= keys.k[round][1];
    }
    uint64_t plo = 0;
    uint64_t phi = 0;
    for (int i = 0; i < 8; ++i) {
        plo |= uint64_t{kKuznyechikInversePi[byteOf(lo, hi, i)]} << (8 * i);
        phi |= uint64_t{kKuznyechikInversePi[byteOf(lo, hi, 8 + i)]} << (8 * i);
    }
    plo ^= keys.k[0][0];
    phi ^= keys.k[0][1];
    std::memcpy(out, &plo, 8);
    std::memcpy(out + 8, &phi, 8);
}

struct PortableCore {
    static void encrypt(const KuznyechikKeys& keys, const uint8_t* input, uint8_t* output,
                        size_t blocks) {
        for (size_t b = 0; b < blocks; ++b) {
            encryptBlock(keys, input + 16 * b, output + 16 * b);
        }
    }
    static void decrypt(const KuznyechikKeys& decryption, const uint8_t* input, uint8_t* output,
                        size_t blocks) {
        for (size_t b = 0; b < blocks; ++b) {
            decryptBlock(decryption, input + 16 * b, output + 16 * b);
        }
    }
};

}  // namespace

constexpr KuznyechikRoad kKuznyechikPortable = KuznyechikTableModes<PortableCore>::road();

// The compiler's AVX checks include the operating system's saving of the
// vector registers.
bool cpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool cpuHasAvx512Gfni() {
    constexpr uint32_t kVbmi = 1u << 1;
    constexpr uint32_t kGfni = 1u << 8;
    if (!cpuHasLeaf7Ecx(kVbmi | kGfni)) {
        return false;
    }
    return cpuHasAvx2() && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

const KuznyechikRoad& kuznyechikRoadInForce() {
    static const CpuRoad present = cpuHasAvx512Gfni() ? CpuRoad::Wide
                                   : cpuHasAvx2()     ? CpuRoad::Vector
                                                      : CpuRoad::Portable;
    switch (cpuRoadFor(present)) {
        case CpuRoad::Wide:
            return kKuznyechikAvx512;
        case CpuRoad::Vector:
            return kKuznyechikAvx2;
        case CpuRoad::Portable:
            break;
    }
    return kKuznyechikPortable;
}

}  // namespace detail

namespace {

const detail::KuznyechikRoad& road() {
    return detail::kuznyechikRoadInForce();
}

}  // namespace

CpuRoad kuznyechikRoad() {
    const detail::KuznyechikRoad& chosen = road();
    return &chosen == &detail::kKuznyechikAvx512 ? CpuRoad::Wide
           : &chosen == &detail::kKuznyechikAvx2 ? CpuRoad::Vector
                                                 : CpuRoad::Portable;
}

void kuznyechikExpandKey(const uint8_t* key, KuznyechikKeys& keys) {
    uint64_t a[2];
    uint64_t b[2];
    std::memcpy(a, key, 16);
    std::memcpy(b, key + 16, 16);
    keys.k[0][0] = a[0];
    keys.k[0][1] = a[1];
    keys.k[1][0] = b[0];
    keys.k[1][1] = b[1];
    for (int i = 1; i <= 32; ++i) {
        // C_i = L(Vec128(i)), i in the last byte.
        detail::KuznyechikBlock vec{};
        vec[15] = static_cast<uint8_t>(i);
        const detail::KuznyechikEntry c = detail::toEntry(detail::kuznyechikLinear(vec));
        uint64_t lo = a[0] ^ c.lo;
        uint64_t hi = a[1] ^ c.hi;
        detail::lookup(detail::kKuznyechikForward, lo, hi);
        lo ^= b[0];
        hi ^= b[1];
        b[0] = a[0];
        b[1] = a[1];
        a[0] = lo;
        a[1] = hi;
        if (i % 8 == 0) {
            const int pair = i / 8;
            keys.k[2 * pair][0] = a[0];
            keys.k[2 * pair][1] = a[1];
            keys.k[2 * pair + 1][0] = b[0];
            keys.k[2 * pair + 1][1] = b[1];
        }
    }
    wipeMemory(a, sizeof a);
    wipeMemory(b, sizeof b);
}

void kuznyechikDecryptionKeys(const KuznyechikKeys& encryption, KuznyechikKeys& decryption) {
    decryption.k[0][0] = encryption.k[0][0];
    decryption.k[0][1] = encryption.k[0][1];
    for (int i = 1; i < 10; ++i) {
        uint64_t lo = encryption.k[i][0];
        uint64_t hi = encryption.k[i][1];
        detail::linearInverseOf(lo, hi);
        decryption.k[i][0] = lo;
        decryption.k[i][1] = hi;
    }
}

void kuznyechikEncryptBlocks(const KuznyechikKeys& keys, const uint8_t* input, uint8_t* output,
                             size_t blocks) {
    road().encrypt(keys, input, output, blocks);
}

void kuznyechikDecryptBlocks(const KuznyechikKeys& decryption, const uint8_t* input,
                             uint8_t* output, size_t blocks) {
    road().decrypt(decryption, input, output, blocks);
}

void kuznyechikCbcEncrypt(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                          uint8_t* output, size_t blocks) {
    road().cbcEncrypt(keys, chain, input, output, blocks);
}

void kuznyechikCbcDecrypt(const KuznyechikKeys& decryption, uint8_t* chain, const uint8_t* input,
                          uint8_t* output, size_t blocks) {
    road().cbcDecrypt(decryption, chain, input, output, blocks);
}

void kuznyechikCfbEncrypt(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                          uint8_t* output, size_t blocks) {
    road().cfbEncrypt(keys, chain, input, output, blocks);
}

void kuznyechikCfbDecrypt(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                          uint8_t* output, size_t blocks) {
    road().cfbDecrypt(keys, chain, input, output, blocks);
}

void kuznyechikOfb(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                   uint8_t* output, size_t blocks) {
    road().ofb(keys, chain, input, output, blocks);
}

void kuznyechikCtr(const KuznyechikKeys& keys, uint8_t* counter, const uint8_t* input,
                   uint8_t* output, size_t blocks) {
    road().ctr(keys, counter, input, output, blocks);
}

void kuznyechikMacBlocks(const KuznyechikKeys& keys, uint8_t* chain, const uint8_t* input,
                         size_t blocks) {
    road().mac(keys, chain, input, blocks);
}

}  // namespace icrypto
