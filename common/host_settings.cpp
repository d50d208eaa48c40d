#include "common/host_settings.h"

#include <map>
#include <mutex>

#include "common/filesys.h"
#include "common/registry_values.h"

namespace {

std::mutex hostFolderMutex;
std::string hostFolderCache;

}  // namespace

namespace detail {

std::string findHostFolder() {
    // The default comes first, so that a missing application-data folder is
    // reported even when the registry names a folder.
    const std::string defaultFolder = filesys::localAppDataPath() + "/QUOLT/QUOLT Signer Host";
    auto configured =
        readRegistryString(RegistryRoot::CurrentUser, kHostSettingsKey, kHostPathValue);
    // An empty value would put the error log and the modules at the root of
    // the file system.
    if (configured && !configured->empty()) {
        return *configured;
    }
    return defaultFolder;
}

std::string HostFolderCache::folder() {
    std::lock_guard lock(hostFolderMutex);
    if (hostFolderCache.empty()) {
        hostFolderCache = findHostFolder();
    }
    return hostFolderCache;
}

void HostFolderCache::forget() {
    std::lock_guard lock(hostFolderMutex);
    hostFolderCache.clear();
}

}  // namespace detail

std::string getHostFolder() {
    return detail::HostFolderCache::folder();
}

int getUiLanguage() {
    try {
        static const std::map<std::string, int> kLanguages = {
            {"1049", 0}, {"1033", 1}, {"1058", 2}};
        const auto value =
            readRegistryString(RegistryRoot::CurrentUser, kHostSettingsKey, kHostLanguageValue);
        const auto found = kLanguages.find(value.value_or("1049"));
        return found != kLanguages.end() ? found->second : 0;
    } catch (...) {
        return 0;
    }
}
