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

// Registers BM_Kuznyechik<name> (defined by the caller) on every road here,
// both at 1 KiB and 1 MiB, and defines and registers the engine's run of the
// same work beside it as BM_OpenSSL_Kuznyechik<name>.
#define BENCH_KUZNYECHIK_ROADS_AND_ENGINE(name, engine)                                           \
    BENCHMARK(BM_Kuznyechik##name)->Arg(1 << 10)->Arg(1 << 20);                                   \
    const bool kNarrower##name = benchroads::registerNarrowerRoads(                               \
        "BM_Kuznyechik" #name, BM_Kuznyechik##name, icrypto::kuznyechikRoad, {1 << 10, 1 << 20}); \
    void BM_OpenSSL_Kuznyechik##name(benchmark::State& state) {                                   \
        engine;                                                                                   \
    }                                                                                             \
    BENCHMARK(BM_OpenSSL_Kuznyechik##name)->Arg(1 << 10)->Arg(1 << 20);
