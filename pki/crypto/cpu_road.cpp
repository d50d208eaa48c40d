#include "pki/crypto/cpu_road.h"

#include <cpuid.h>

#include <atomic>

namespace icrypto {

namespace {

std::atomic<CpuRoad> limitInForce{CpuRoad::Wide};

}  // namespace

const char* cpuRoadName(CpuRoad road) noexcept {
    switch (road) {
        case CpuRoad::Portable:
            return "portable";
        case CpuRoad::Vector:
            return "vector";
        case CpuRoad::Wide:
            return "wide";
    }
    return "?";
}

CpuRoad cpuRoadLimit() noexcept {
    return limitInForce.load(std::memory_order_relaxed);
}

void setCpuRoadLimit(CpuRoad limit) noexcept {
    limitInForce.store(limit, std::memory_order_relaxed);
}

bool cpuHasLeaf7Ecx(uint32_t bits) noexcept {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bits) == bits;
}

}  // namespace icrypto
