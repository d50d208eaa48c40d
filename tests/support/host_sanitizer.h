#pragma once

// In the sanitizer build, nginx (not built with the sanitizer, yet loading
// our instrumented module) needs the sanitizer runtime preloaded, and every
// report of the host goes to a file that the test reads. In any other build
// these helpers change nothing. A test program that starts the host defines
// QUOLT_SANITIZER_RUNTIME and QUOLT_NGINX_LEAK_SUPPRESSIONS through
// quolt_host_sanitizer_definitions() in CMake.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// The variables (name, value) the host's processes need; reports are written
// to "<folder>/sanitizer.<pid>".
inline std::vector<std::pair<std::string, std::string>> hostSanitizerVariables(
    [[maybe_unused]] const std::filesystem::path& reportFolder) {
#ifdef QUOLT_SANITIZER_RUNTIME
    const std::string logPath = " log_path=" + (reportFolder / "sanitizer").string();
    const auto inherited = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    return {
        {"LD_PRELOAD", QUOLT_SANITIZER_RUNTIME},
        {"LSAN_OPTIONS", inherited("LSAN_OPTIONS") + " suppressions=" QUOLT_NGINX_LEAK_SUPPRESSIONS
                                                     " print_suppressions=0"},
        {"ASAN_OPTIONS", inherited("ASAN_OPTIONS") + logPath},
        {"UBSAN_OPTIONS", inherited("UBSAN_OPTIONS") + logPath},
    };
#else
    return {};
#endif
}

// Fails the running test for each report the host's processes left.
inline void expectNoHostSanitizerReport(const std::filesystem::path& reportFolder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(reportFolder, error)) {
        if (entry.path().filename().string().starts_with("sanitizer.")) {
            std::ifstream file(entry.path());
            ADD_FAILURE() << "sanitizer report of the host:\n"
                          << std::string(std::istreambuf_iterator<char>(file), {});
        }
    }
}

}  // namespace testsupport
