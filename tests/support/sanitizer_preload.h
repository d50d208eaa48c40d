#pragma once

// In the sanitizer build, an outside program that loads one of our
// instrumented libraries (nginx with our module, pkcs11-tool and p11-kit with
// the Kamvo module) needs the sanitizer runtime preloaded. In any other build
// these helpers change nothing. A test program defines
// QUOLT_SANITIZER_RUNTIME and QUOLT_THIRD_PARTY_LEAK_SUPPRESSIONS through
// quolt_sanitizer_preload_definitions() in CMake.

#include <unistd.h>

#include <algorithm>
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
        {"LSAN_OPTIONS", inherited("LSAN_OPTIONS") +
                             " suppressions=" QUOLT_THIRD_PARTY_LEAK_SUPPRESSIONS
                             " print_suppressions=0"},
        {"ASAN_OPTIONS", inherited("ASAN_OPTIONS") + logPath},
        {"UBSAN_OPTIONS", inherited("UBSAN_OPTIONS") + logPath},
    };
#else
    return {};
#endif
}

// This process's environment with hostSanitizerVariables set over it: what
// a test hands to a host, or to a program that starts one, as its own.
inline std::vector<std::string> environmentForHost(const std::filesystem::path& reportFolder) {
    const auto sanitizer = hostSanitizerVariables(reportFolder);
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        const bool replaced = std::any_of(sanitizer.begin(), sanitizer.end(), [&](const auto& set) {
            return text.starts_with(set.first + "=");
        });
        if (!replaced) {
            environment.push_back(text);
        }
    }
    for (const auto& [name, value] : sanitizer) {
        environment.push_back(name + "=" + value);
    }
    return environment;
}

// What a shell command puts after "env" to run an outside program that loads
// our library. The program's own leaks are not ours, so leak checking is off;
// any other report stops it with the report on its standard error.
inline std::string sanitizerPreloadForOutsideProgram() {
#ifdef QUOLT_SANITIZER_RUNTIME
    return "LD_PRELOAD=" QUOLT_SANITIZER_RUNTIME " ASAN_OPTIONS=detect_leaks=0 ";
#else
    return "";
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
