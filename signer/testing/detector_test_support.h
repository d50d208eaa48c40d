#pragma once

// Test helpers for the detector bridge: an installation-id store in memory
// and the test detector module copied into a host folder.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "signer/commands/detector_bridge.h"
#include "tests/support/test_support.h"

class MemoryInstallationIdStore : public InstallationIdStore {
public:
    std::optional<std::string> read() override {
        if (failReads) {
            throw std::runtime_error("settings unreadable");
        }
        return stored;
    }
    void write(const std::string& id) override {
        if (failWrites) {
            throw std::runtime_error("settings unwritable");
        }
        stored = id;
        ++writes;
    }

    std::optional<std::string> stored;
    bool failReads = false;
    bool failWrites = false;
    int writes = 0;
};

// Copies a module file into folder under the name the bridge looks for.
inline void installDetectorModule(const std::string& folder,
                                  const char* source = QUOLT_TEST_DETECTOR_MODULE,
                                  const char* name = "libnd.so") {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(source, std::filesystem::path(folder) / name,
                               std::filesystem::copy_options::overwrite_existing);
}

// Counts the module's calls through the file the test module appends to.
class DetectorCallCounter {
public:
    DetectorCallCounter() : env_("QUOLT_TEST_ND_CALLS", (folder_ / "calls").string()) {}
    int calls() const {
        try {
            const auto text = testsupport::readFile(folder_ / "calls");
            return static_cast<int>(text.size() / 5);  // "call\n"
        } catch (const std::exception&) {
            return 0;
        }
    }

private:
    testsupport::TemporaryFolder folder_;
    testsupport::ScopedEnvironment env_;
};
