#pragma once

// The narrower instruction-set roads of a cipher (pki/crypto/cpu_road.h)
// measured beside the widest: a benchmark registered under its name runs on
// the widest road this processor has, and once more for each narrower road
// present, under the name with "_vector" or "_portable" added.

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string>

#include "pki/crypto/cpu_road.h"

namespace benchroads {

// roadOf() tells the road the cipher takes under the limit in force.
template <typename RoadOf>
bool registerNarrowerRoads(const char* name, void (*bench)(benchmark::State&), RoadOf roadOf,
                           std::initializer_list<int64_t> sizes) {
    const auto takes = [&](icrypto::CpuRoad limit) {
        const icrypto::ScopedCpuRoadLimit scoped(limit);
        return roadOf();
    };
    const icrypto::CpuRoad widest = takes(icrypto::CpuRoad::Wide);
    for (const icrypto::CpuRoad road : {icrypto::CpuRoad::Vector, icrypto::CpuRoad::Portable}) {
        if (static_cast<int>(road) >= static_cast<int>(widest) || takes(road) != road) {
            continue;
        }
        auto* registered = benchmark::RegisterBenchmark(
            (std::string(name) + "_" + icrypto::cpuRoadName(road)).c_str(),
            [bench, road](benchmark::State& state) {
                const icrypto::ScopedCpuRoadLimit limit(road);
                bench(state);
            });
        for (const int64_t size : sizes) {
            registered->Arg(size);
        }
    }
    return true;
}

}  // namespace benchroads
