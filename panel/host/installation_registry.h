#pragma once

#include <functional>

#include "common/transmit_basics.h"

class DesktopServices;

// The registry values the panel writes for the installation. Both keys are
// opened, never created: an installation without them gets nothing written.

inline constexpr const char* kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QUOLT Signer Host";
inline constexpr const char* kDisplayVersionValue = "DisplayVersion";

// Keeps the uninstall entry's "DisplayVersion" at the signing library's
// version; when it held an older one, tells the user that the update was
// installed. Nothing happens for the version 0.0.0.0 (no library).
void saveDisplayVersion(const LibraryVersion& version, DesktopServices& desktop);

// Writes the registry language text of the catalogue language ("1049" 0,
// "1033" 1, "1058" 2; nothing for another index), then asks the signing
// library to read it again (refreshLibrary; its failures are ignored).
void changeLanguage(int language, const std::function<void()>& refreshLibrary);

// The catalogue language the registry names.
int currentLanguage();
