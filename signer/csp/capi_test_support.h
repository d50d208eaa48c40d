#pragma once

// A home of its own in which our CSP is configured as the test asks: the
// configuration file and the containers live under the temporary home.

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

class CspMachineTest : public ::testing::Test {
protected:
    static constexpr const char* kCryptoProName =
        "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
    static constexpr const char* kSignalComName = "Signal-COM CSP";

    // The CSP answers provider types 75, 80 and 81 with this name.
    void configure(const std::string& providerName,
                   nlohmann::json extra = nlohmann::json::object()) {
        extra["provider"] = providerName;
        writeConfig(extra);
    }
    void writeConfig(const nlohmann::json& config) {
        const std::filesystem::path folder = std::filesystem::path(home_.home()) / ".config/quolt";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "capi.json") << config.dump();
    }
    std::filesystem::path containersOf(int providerType) const {
        return std::filesystem::path(home_.home()) / ".local/share/quolt/capi" /
               std::to_string(providerType);
    }

    testsupport::ScopedHome home_;
};
