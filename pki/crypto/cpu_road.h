#pragma once

#include <cstdint>

// The instruction sets the block ciphers run on, chosen at run time. Each
// cipher has up to three roads: the portable one, a vector one (AES on the
// AES instructions; Kuznyechik on AVX2) and a wide one on the 512-bit
// registers (AES on VAES; Kuznyechik on AVX-512 with GFNI). Every call runs
// on the widest road that the processor offers and that the limit allows.
// The limit is the widest road unless a test or a benchmark lowers it, so
// that the narrower roads run, and are checked, on a processor that has the
// wider ones.
namespace icrypto {

enum class CpuRoad : uint8_t { Portable = 0, Vector = 1, Wide = 2 };

const char* cpuRoadName(CpuRoad road) noexcept;

CpuRoad cpuRoadLimit() noexcept;
// For the whole process; a call already running keeps the road it took.
void setCpuRoadLimit(CpuRoad limit) noexcept;

// The road a cipher whose widest road on this processor is `present`
// takes now. The roads of one cipher are nested: a processor that offers
// the wide road offers the vector one too.
inline CpuRoad cpuRoadFor(CpuRoad present) noexcept {
    const CpuRoad limit = cpuRoadLimit();
    return static_cast<uint8_t>(present) < static_cast<uint8_t>(limit) ? present : limit;
}

// Whether the processor has every feature bit of `bits` in ECX of cpuid
// leaf 7 (VBMI is bit 1, GFNI bit 8, VAES bit 9): asked directly, since not
// every compiler's builtin knows their names.
bool cpuHasLeaf7Ecx(uint32_t bits) noexcept;

// Lowers the limit for a scope and puts the earlier one back.
class ScopedCpuRoadLimit {
public:
    explicit ScopedCpuRoadLimit(CpuRoad limit) noexcept : previous_(cpuRoadLimit()) {
        setCpuRoadLimit(limit);
    }
    ~ScopedCpuRoadLimit() { setCpuRoadLimit(previous_); }
    ScopedCpuRoadLimit(const ScopedCpuRoadLimit&) = delete;
    ScopedCpuRoadLimit& operator=(const ScopedCpuRoadLimit&) = delete;

private:
    CpuRoad previous_;
};

}  // namespace icrypto
