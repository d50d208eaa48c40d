/*
 * Derives the host's paths from its folder and searches the working paths for a link, returning
 * the first one found. The search starts at sbin and ends there unless the server is going to
 * write; then it goes on to logs and tmp, one level deep, and to nginx.pid.
 */
#include "host/startup/host_paths.h"

#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr const char* kServerFolders[] = {"logs", "tmp"};

// symlink_status looks at the entry itself, where status would follow it to the target. A missing
// path counts as no link.
bool isLink(const fs::path& path) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

// The first entry of the folder that is a link; none when it holds none or
// is no folder of its own.
std::optional<std::string> linkIn(const fs::path& folder) {
    std::error_code error;
    if (isLink(folder) || !fs::is_directory(folder, error)) {
        return std::nullopt;
    }
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->is_symlink(error)) {
            return entry->path().string();
        }
    }
    return std::nullopt;
}

}  // namespace

// Members are initialised in the order the struct declares them, so confFolder and pidFile must
// stay declared before hostConfigPath and oldPidFile, which are built from them.
HostPaths::HostPaths(std::string folder)
    : hostFolder(std::move(folder)),
      confFolder(hostFolder + "/conf"),
      hostConfigPath(confFolder + "/nginx.conf"),
      pidFile(hostFolder + "/nginx.pid"),
      oldPidFile(pidFile + kOldbinSuffix),
      errorLog(hostFolder + "/logs/error.log"),
      serverLink(hostFolder + "/sbin/" + kHostProgramName),
      hostProgram(hostFolder + "/" + kHostProgramName) {}

std::optional<std::string> linkedWorkingPath(const std::string& hostFolder, bool serverWrites) {
    const fs::path host(hostFolder);
    if (isLink(host / "sbin")) {
        return (host / "sbin").string();
    }
    if (!serverWrites) {
        return std::nullopt;
    }
    for (const char* name : kServerFolders) {
        if (isLink(host / name)) {
            return (host / name).string();
        }
        // linkIn gives nothing for a folder that is itself a link, so that check has to come
        // first.
        if (auto inside = linkIn(host / name)) {
            return inside;
        }
    }
    if (isLink(host / "nginx.pid")) {
        return (host / "nginx.pid").string();
    }
    return std::nullopt;
}
