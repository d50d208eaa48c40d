#include "panel/net/host_switches.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "common/error_log.h"
#include "common/file_lock.h"
#include "common/settings/user_settings.h"
#include "panel/widgets/desktop_services.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"

bool settingsBool(const std::string& key, bool defaultValue) {
    try {
        const nlohmann::json values =
            userSettingsStore().getProperties(nlohmann::json::array({key}));
        if (values.is_array() && !values.empty() && values[0].is_boolean()) {
            return values[0].get<bool>();
        }
    } catch (const std::exception&) {
        // The default stands.
    }
    return defaultValue;
}

void storeUserProperties(const nlohmann::json& properties) {
    setUserProperties(properties, true);
}

void setSettingsBool(const std::string& key, bool value) {
    storeUserProperties(nlohmann::json::array({{{"key", key}, {"value", value}}}));
}

bool isUpdateCheckEnabled() {
    return settingsBool(std::string(panel::settings::kCheckForUpdates), false);
}

void setUpdateCheckEnabled(bool enabled) {
    writeErrorLog(std::string("check for updates: ") + (enabled ? "true" : "false"));
    setSettingsBool(std::string(panel::settings::kCheckForUpdates), enabled);
}

bool isPortAutoselectEnabled() {
    return settingsBool(std::string(panel::settings::kPortAutoselect), true);
}

void setPortAutoselectEnabled(bool enabled, DesktopServices& desktop) {
    writeErrorLog(std::string("port autoselection: ") + (enabled ? "true" : "false"));
    setSettingsBool(std::string(panel::settings::kPortAutoselect), enabled);
    if (!enabled) {
        desktop.showMessage(std::string(panel::kMessageBoxCaption), panelText("QSCP-006107"),
                            MessageKind::Error);
    }
}

void deleteSettingsFile() {
    const SettingsStore store = userSettingsStore();
    ExclusiveFileLock lock(store.lockFilePath());
    if (::unlink(store.filePath().c_str()) != 0 && errno != ENOENT) {
        throw std::runtime_error("cannot delete \"" + store.filePath() + "\"");
    }
}
