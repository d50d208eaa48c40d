#include "pki/crypto/cpu_road.h"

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

}  // namespace icrypto
