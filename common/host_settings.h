#pragma once

#include <string>

// What the library, the host program and the control panel learn about the
// installation from the current user's registry.

// The key and its values.
inline constexpr const char* kHostSettingsKey = "Software\\QUOLT\\QUOLT Signer Host";
inline constexpr const char* kHostPathValue = "Path";
inline constexpr const char* kHostLanguageValue = "Language";

// The host program's folder: the "Path" value, or, when it is not set or
// empty, "QUOLT/QUOLT Signer Host" under the local application-data folder.
// Worked out once and kept for the life of the process. Throws
// std::runtime_error with the QS-0004 text when the application-data folder
// cannot be found (whether or not "Path" is set).
std::string getHostFolder();

// The catalogue language index of the "Language" value: "1049" (also when it
// is not set) 0, "1033" 1, "1058" 2; any other text 0. Read afresh on every
// call; never throws.
int getUiLanguage();

namespace testsupport {
class HostFolderProbe;
}

namespace detail {

// The host folder worked out now, without the cache.
std::string findHostFolder();

// The folder getHostFolder() answers with, worked out on the first call.
class HostFolderCache {
public:
    static std::string folder();

private:
    friend class testsupport::HostFolderProbe;
    // A test that changes the registry or the home folder makes the next
    // call work the folder out afresh.
    static void forget();
};

}  // namespace detail
