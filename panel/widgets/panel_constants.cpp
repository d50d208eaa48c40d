/*
 * Builds the panel's paths from fixed names and the folder getHostFolder returns at each call, and
 * defines the language table.
 */
#include "panel/widgets/panel_constants.h"

#include "common/host_settings.h"

namespace panel {

// Index 2 has no text table in the panel's catalogues, so "1058" shows Russian texts.
const std::map<std::string, int> languageCodes{{"1049", 0}, {"1033", 1}, {"1058", 2}};

namespace {

std::string underHostFolder(std::string_view name) {
    return getHostFolder() + "/" + std::string(name);
}

}  // namespace

std::string uiDescriptionPath() {
    return underHostFolder(kUiDescriptionFileName);
}

std::string logFolderPath() {
    return underHostFolder(kLogFolderName);
}

std::string temporaryFolderPath() {
    return underHostFolder(kTemporaryFolderName);
}

std::string hostExecutablePath() {
    return underHostFolder(kHostExecutableName);
}

}  // namespace panel
