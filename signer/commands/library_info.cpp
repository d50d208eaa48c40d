#include "signer/commands/library_info.h"

#include <algorithm>
#include <vector>

#include "common/filesys.h"
#include "common/host_settings.h"
#include "common/json_keys.h"
#include "common/text_utils.h"
#include "common/transmit_types.h"

namespace {

namespace info = jsonkey::library_info;

constexpr size_t kDateLength = 10;  // "YYYY-MM-DD"

std::string key(std::string_view name) {
    return std::string(name);
}

// Time-stamped reports ("2024-03-05_17-04-09_crash.log") count; the crash
// handlers' own logs ("crash_host.log") do not.
bool isCrashReport(const std::string& name) {
    return name.find("crash") != std::string::npos && utils::endsWith(name, ".log") &&
           !utils::startsWith(name, "crash");
}

}  // namespace

nlohmann::json libraryInfo(const std::string& clientId) {
    nlohmann::json version = nlohmann::json::object();
    version[key(info::kMajor)] = kLibraryVersion.major;
    version[key(info::kMinor)] = kLibraryVersion.minor;
    version[key(info::kPatch)] = kLibraryVersion.patch;
    version[key(info::kBuild)] = kLibraryVersion.build;

    nlohmann::json result = nlohmann::json::object();
    result[key(info::kName)] = kProductName;
    result[key(info::kVersion)] = std::move(version);
    result[key(info::kOsFamily)] = info::kLinux;
    result[key(info::kBit)] = static_cast<int>(sizeof(void*) * 8);
    result[key(info::kId)] = clientId;
    return result;
}

nlohmann::json crashInfo() {
    const std::string folder = getHostFolder() + "/logs";
    std::vector<std::string> reports;
    for (auto& name : filesys::listFolder(folder, true, false, false)) {
        if (isCrashReport(name)) {
            reports.push_back(std::move(name));
        }
    }
    std::sort(reports.begin(), reports.end());

    nlohmann::json result = nlohmann::json::object();
    result[key(jsonkey::crash_info::kCrashCount)] = static_cast<uint64_t>(reports.size());
    result[key(jsonkey::crash_info::kLastCrashDate)] =
        reports.empty() ? nlohmann::json(nullptr)
                        : nlohmann::json(reports.back().substr(0, kDateLength));
    return result;
}
