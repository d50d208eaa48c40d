#pragma once

// Test helper: a private home with a host folder registered for it, so that
// the error log and the modules of the host folder stay inside the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/host_settings.h"
#include "platform/registry/registry_file.h"
#include "tests/support/host_folder_probe.h"
#include "tests/support/test_support.h"

class HostFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::HostFolderProbe::forget();
        std::filesystem::create_directories(hostFolder() + "/logs");
        platform::registry::writeString(kHostSettingsKey, kHostPathValue, hostFolder());
    }
    void TearDown() override { testsupport::HostFolderProbe::forget(); }

    std::string hostFolder() const { return home_.home() + "/host"; }

    std::vector<std::string> errorLogLines() const {
        std::ifstream in(hostFolder() + "/logs/error.log", std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        std::vector<std::string> lines;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    testsupport::ScopedHome home_;
};
