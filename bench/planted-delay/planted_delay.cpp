// A delay planted in the host's road, for host_bench.sh to show that its
// gate fails when the host costs more: preloaded into the host's nginx only
// when the bench is run with PLANTED_DELAY_US, it burns that many
// microseconds of CPU on the event loop before each TLS write. Nothing but
// the bench builds or loads it.
#include <dlfcn.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

using SSL = struct ssl_st;

namespace {

using SslWrite = int (*)(SSL*, const void*, int);

int64_t plantedNanoseconds() {
    // Read in the master, before nginx gives its workers an environment of
    // their own; the workers inherit the value.
    static const int64_t planted = [] {
        const char* text = std::getenv("QUOLT_BENCH_PLANTED_DELAY_US");
        return text != nullptr ? std::strtoll(text, nullptr, 10) * 1000 : 0;
    }();
    return planted;
}

[[gnu::constructor]] void readPlantedDelay() {
    plantedNanoseconds();
}

int64_t threadCpuNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

extern "C" [[gnu::visibility("default")]] int SSL_write(SSL* ssl, const void* data, int size) {
    static const auto next = reinterpret_cast<SslWrite>(::dlsym(RTLD_NEXT, "SSL_write"));
    const int64_t until = threadCpuNanoseconds() + plantedNanoseconds();
    while (threadCpuNanoseconds() < until) {
    }
    return next(ssl, data, size);
}
