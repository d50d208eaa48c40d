#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The panel's switches in the per-user settings store, and the store itself
// as the panel writes it.

// The boolean stored under key; the default when it is missing, not a
// boolean, or the store cannot be read.
bool settingsBool(const std::string& key, bool defaultValue);
// Stores the boolean; failures are dropped.
void setSettingsBool(const std::string& key, bool value);
// Stores [{"key", "value"}…] in the process-wide store; failures are dropped.
void storeUserProperties(const nlohmann::json& properties);

// "qs_check_for_updates", false by default.
bool isUpdateCheckEnabled();
void setUpdateCheckEnabled(bool enabled);
// "qs_port_autoselect", true by default.
bool isPortAutoselectEnabled();
// Turning it off also tells the user to set a free port by hand.
class DesktopServices;
void setPortAutoselectEnabled(bool enabled, DesktopServices& desktop);

// Deletes the settings file under the store's lock, so that a library
// rewriting it in the host does not put back what it held. Throws on failure.
void deleteSettingsFile();
