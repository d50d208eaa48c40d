/*
 * Ties the general settings store to the current user's file and cipher, and offers short calls
 * for the client id, single settings and page properties. A store is built for each call and holds
 * just the path, scope and cipher, so the cipher is the one object kept here between calls.
 */
#include "common/settings/user_settings.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "common/error_log.h"
#include "common/filesys.h"
#include "common/request_limits.h"
#include "common/settings/settings_file_cipher.h"

namespace {

std::shared_ptr<const SettingsFileCipher> settingsCipher() {
    // Shared by all stores because the store's cache of deciphered content compares key names.
    // With a cipher per store each would start counting at "1", and content read under one key
    // could be taken for that of another.
    static const auto cipher = std::make_shared<const GostSettingsFileCipher>();
    return cipher;
}

}  // namespace

bool isLibraryKey(std::string_view key) {
    return key == kSignerIdKey || key == kPendingCommandsKey || key == kDetectorIdKey ||
           key == kPathSealKey;
}

std::string settingsFilePath() {
    return filesys::joinPath(filesys::userProfilePath(), kSettingsFileName);
}

SettingsStore userSettingsStore(std::string_view root, std::string_view host) {
    return SettingsStore(settingsFilePath(), root, host, settingsCipher());
}

std::string getSignerId() {
    return processSettingsStore().get(kSignerIdKey);
}

void setSignerId(std::string_view id) noexcept {
    // An exception leaving a noexcept function ends the process, so a failed write has to stop
    // here.
    try {
        processSettingsStore().set(kSignerIdKey, id);
    } catch (const std::exception& e) {
        writeErrorLog(e.what());
    } catch (...) {
    }
}

std::string getUserSetting(std::string_view key) {
    return processSettingsStore().get(key);
}

void setUserSetting(std::string_view key, std::string_view value) {
    processSettingsStore().set(key, value);
}

nlohmann::json getUserProperties(const nlohmann::json& keys, bool ignoreErrors,
                                 std::string_view site) {
    try {
        // Gives one element per key in the order asked, null where nothing is set. A key such as
        // "a=b" throws instead, and the whole answer is lost, not just that element.
        return userSettingsStore({}, site).getProperties(keys);
    } catch (...) {
        if (!ignoreErrors) {
            throw;
        }
        return nlohmann::json::array();
    }
}

void setUserProperties(const nlohmann::json& properties, bool ignoreErrors, std::string_view site) {
    // What a page keeps is bounded, so no site can fill the file that the
    // library and every other site write to.
    static constexpr PropertyQuota kPageQuota{limits::kMaxPropertyBytes,
                                              limits::kMaxSitePropertyBytes,
                                              limits::kMaxAllSitesPropertyBytes};
    try {
        // An empty site writes without a quota. For a site, the limits are checked on the complete
        // changed map before it is saved, so one refused property leaves the file as it was.
        userSettingsStore({}, site).setProperties(
            properties, site.empty() ? std::nullopt : std::optional<PropertyQuota>(kPageQuota));
    } catch (...) {
        if (!ignoreErrors) {
            throw;
        }
    }
}
