/*
 * Keeps two registry values in step with the installation: the version shown in the uninstall
 * entry and the language of the signing library. Writes go through one helper that logs exceptions
 * and returns false, so a registry failure does not reach the caller. The version is compared
 * before it is written, and the user is told only of a change; the language is written first and
 * the library refreshed after it.
 */
#include "panel/host/installation_registry.h"

#include <exception>
#include <string>

#include "common/error_log.h"
#include "common/host_settings.h"
#include "common/registry_values.h"
#include "panel/net/library_version.h"
#include "panel/widgets/desktop_services.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"
#include "platform/registry/registry_file.h"

namespace {

using platform::registry::KeyCreation;

// By default a missing key stays missing; only changeLanguage asks for it to be made.
bool writeRegistryString(const char* key, const char* name, const std::string& value,
                         KeyCreation creation = KeyCreation::ExistingOnly) {
    try {
        return platform::registry::writeString(key, name, value, creation);
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        return false;
    }
}

}  // namespace

void saveDisplayVersion(const LibraryVersion& version, DesktopServices& desktop) {
    const std::string text = libraryVersionText(version);
    writeErrorLog("version: " + text);
    if (text == panel::kNoValue) {
        return;
    }
    const auto stored =
        readRegistryString(RegistryRoot::CurrentUser, kUninstallKey, kDisplayVersionValue);
    if (!stored) {
        writeErrorLog("save display version");
        writeRegistryString(kUninstallKey, kDisplayVersionValue, text);
        return;
    }
    // The short form counts as current: with library version 8.24.2, a stored "8.24" is left
    // alone. Any other text is replaced, as the test is for difference and not for order.
    if (*stored == text || *stored == libraryVersionText(version, VersionForm::Two)) {
        return;
    }
    writeErrorLog("change display version " + *stored);
    // The message follows only a successful write. Otherwise the old value would remain and the
    // notice would appear again at the next call.
    if (!writeRegistryString(kUninstallKey, kDisplayVersionValue, text)) {
        return;
    }
    desktop.showMessage(std::string(panel::kMessageBoxCaption),
                        panelCatalog.formatText(
                            "QSCP-006122", std::string(panel::kProductName).c_str(), text.c_str()),
                        MessageKind::Information);
}

void changeLanguage(int language, const std::function<void()>& refreshLibrary) {
    // An index not in the table writes nothing, but the refresh below still runs.
    for (const auto& [code, index] : panel::languageCodes) {
        if (index == language) {
            // The user's choice outlives an installation that never wrote
            // the key (a run without a host folder setting).
            writeRegistryString(kHostSettingsKey, kHostLanguageValue, code, KeyCreation::Create);
            break;
        }
    }
    try {
        refreshLibrary();
    } catch (...) {
        // The library keeps its language until it next reads the value.
    }
}

int currentLanguage() {
    return getUiLanguage();
}
