// The signing library's share of a request: transmit for "ping" on an open
// session, and the settings-file read that every ping makes for the client
// id. Runs in a private home folder so the user's own settings stay untouched.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/routes.h"
#include "common/settings/user_settings.h"
#include "common/transmit_types.h"
#include "signer/commands/transmit.h"

namespace {

const std::string kOrigin = "https://bench.example";

class PrivateHome {
public:
    PrivateHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quolt-transmit-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no temporary folder");
        }
        folder_ = pattern;
        ::setenv("HOME", folder_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
    }
    ~PrivateHome() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

private:
    std::string folder_;
};

// Opening the first session writes the client id. Between writes the file is
// older than the clock's coarse steps, as it is in the host most of the time.
void settleSettingsFile() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec times[2] = {{now.tv_sec - 60, 0}, {now.tv_sec - 60, 0}};
    ::utimensat(AT_FDCWD, settingsFilePath().c_str(), times, 0);
}

std::string openSession() {
    TransmitRequest request;
    request.commandId = command_id::kOpenSession;
    request.origin = kOrigin;
    request.params = nlohmann::json::object();
    TransmitResponse response;
    transmit(&request, &response);
    if (!response.result.is_string()) {
        throw std::runtime_error("no session could be opened");
    }
    settleSettingsFile();
    return response.result.get<std::string>();
}

void BM_TransmitPing(benchmark::State& state) {
    static const std::string session = openSession();
    for (auto _ : state) {
        TransmitRequest request;
        request.commandId = command_id::kPing;
        request.origin = kOrigin;
        request.sessionId = session;
        request.params = nlohmann::json::object();
        TransmitResponse response;
        transmit(&request, &response);
        if (response.error.code() != 0) {
            state.SkipWithError("ping failed");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_TransmitPing)->Threads(1)->Threads(4)->UseRealTime();

void BM_SettingsGetSignerId(benchmark::State& state) {
    static const std::string session = openSession();  // stores the client id
    for (auto _ : state) {
        benchmark::DoNotOptimize(getSignerId());
    }
}
BENCHMARK(BM_SettingsGetSignerId);

}  // namespace

int main(int argc, char** argv) {
    const PrivateHome home;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
