/*
 * Builds the folder tree and the registry value in the constructor, so a test can use the host
 * folder as soon as the object exists. The file helpers take names relative to that folder, such
 * as "conf/x" or "logs/error.log". HostFolderProbe::forget() runs at both ends of the object's
 * life, after the registry value is written and before the home goes.
 */
#pragma once

// A host folder of its own for one test: a home with its registry and
// settings file, "Path" naming "<home>/host" with "conf" and "logs".

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/host_settings.h"
#include "platform/registry/registry_file.h"
#include "tests/support/host_folder_probe.h"
#include "tests/support/test_support.h"

namespace panelhost {

class HostFolder {
public:
    HostFolder() : folder_(home_.home() + "/host") {
        std::filesystem::create_directories(folder_ + "/conf");
        std::filesystem::create_directories(folder_ + "/logs");
        platform::registry::writeString(kHostSettingsKey, kHostPathValue, folder_);
        testsupport::HostFolderProbe::forget();
    }
    HostFolder(const HostFolder&) = delete;
    HostFolder& operator=(const HostFolder&) = delete;
    ~HostFolder() { testsupport::HostFolderProbe::forget(); }

    const std::string& path() const { return folder_; }
    std::string operator/(const std::string& name) const { return folder_ + "/" + name; }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream(folder_ + "/" + name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        // A missing file gives an empty string, so use exists() to tell it from an empty one.
        std::ifstream in(folder_ + "/" + name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string errorLog() const { return read("logs/error.log"); }
    bool exists(const std::string& name) const {
        return std::filesystem::exists(folder_ + "/" + name);
    }

private:
    // Must stay declared before folder_, whose initializer calls home_.home().
    testsupport::ScopedHome home_;
    std::string folder_;
};

}  // namespace panelhost
