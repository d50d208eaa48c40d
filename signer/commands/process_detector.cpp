#include "signer/commands/process_detector.h"

#include <memory>

#include "common/host_settings.h"
#include "common/settings/user_settings.h"
#include "common/settings_store.h"

std::optional<std::string> UserSettingsInstallationIdStore::read() {
    try {
        return getUserSetting(kDetectorIdKey);
    } catch (const ClientPropertyNotSet&) {
        return std::nullopt;
    }
}

void UserSettingsInstallationIdStore::write(const std::string& id) {
    setUserSetting(kDetectorIdKey, id);
}

DetectorBridge& processDetectorBridge() {
    static DetectorBridge bridge(&getHostFolder,
                                 std::make_shared<UserSettingsInstallationIdStore>());
    return bridge;
}

std::string runDetector(const std::vector<int32_t>& ids, const std::string& input) noexcept {
    try {
        return processDetectorBridge().run(ids, input);
    } catch (...) {
        return {};
    }
}
