#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/settings_store.h"

// The per-user settings file ("~/.quoltsigner") as the library uses it: the
// process-wide store (no root, no host) and the stores of the sessions.

inline constexpr const char* kSettingsFileName = ".quoltsigner";

// Keys the library keeps for itself in the process-wide store.
inline constexpr std::string_view kSignerIdKey = "QUOLT_SIGNER_ID";
inline constexpr std::string_view kPendingCommandsKey = "qs_commands";
inline constexpr std::string_view kDetectorIdKey = "SWT";
// The installation's key for sealing paths shown to pages; a page that could
// write it could forge seals.
inline constexpr std::string_view kPathSealKey = "QUOLT_PATH_SEAL_KEY";

// True for the keys above: a web page may not write them.
bool isLibraryKey(std::string_view key);

// The settings file of the current user, in the profile folder; throws
// std::runtime_error when the profile folder cannot be found.
std::string settingsFilePath();

// A store on the settings file, scoped by root and host. The file's place is
// looked up on every call, so a change of the home folder is seen at once.
SettingsStore userSettingsStore(std::string_view root = {}, std::string_view host = {});

// The process-wide store.
inline SettingsStore processSettingsStore() {
    return userSettingsStore();
}

// The client id; exceptions pass to the caller.
std::string getSignerId();
// Writes the client id; a failure is written to the error log and swallowed.
void setSignerId(std::string_view id) noexcept;

std::string getUserSetting(std::string_view key);
void setUserSetting(std::string_view key, std::string_view value);

// The page properties of a site (siteOf of a page's origin; empty for the
// process-wide store the control panel and the library use). A site reads
// what it wrote, never another site's properties or the library's keys; what
// a site writes is bounded by the limits of common/request_limits.h.
// With ignoreErrors any failure gives an empty array (get) or nothing (set).
nlohmann::json getUserProperties(const nlohmann::json& keys, bool ignoreErrors,
                                 std::string_view site = {});
void setUserProperties(const nlohmann::json& properties, bool ignoreErrors,
                       std::string_view site = {});
