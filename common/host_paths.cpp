/*
 * Derives the host's file paths from one folder, looks for symbolic links among its working paths
 * and reads the process id from its pid file. The link search goes from "sbin" to the server's
 * folders and then the pid file, and returns at the first hit. The pid reader parses the digits
 * itself, so that the 32-bit limit holds whatever the width of unsigned long.
 */
#include "common/host_paths.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/filesys.h"
#include "common/runtime_errors.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kServerFolders[] = {"logs", "tmp"};

// symlink_status looks at the entry itself and not at its target, so a dangling link still counts.
// A missing path is simply not a link.
bool isLink(const fs::path& path) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

// The first entry of the folder that is a link; none when it holds none or
// is no folder of its own.
std::optional<std::string> linkIn(const fs::path& folder) {
    std::error_code error;
    // is_directory follows links, so the link test has to come first; otherwise a linked folder
    // would be listed through its target.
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

// Members are initialised in the order the struct declares them, so confFolder must stay declared
// before hostConfigPath, and pidFile before oldPidFile. The parameter is moved from at once; the
// rest build on hostFolder.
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
        if (auto inside = linkIn(host / name)) {
            return inside;
        }
    }
    if (isLink(host / "nginx.pid")) {
        return (host / "nginx.pid").string();
    }
    return std::nullopt;
}

uint32_t readPidFile(const std::string& hostFolder) {
    const Bytes content = filesys::readFile(filesys::joinPath(hostFolder, kPidFileName));
    const std::string text(content.begin(), content.end());
    size_t position = 0;
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) {
        ++position;
    }
    // A sign is not a digit, so "-5" is refused here, as is an empty or blank file.
    if (position == text.size() || !std::isdigit(static_cast<unsigned char>(text[position]))) {
        rt::throwInvalidStoulArgument();
    }
    uint64_t value = 0;
    for (; position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]));
         ++position) {
        value = value * 10 + static_cast<uint64_t>(text[position] - '0');
        // Checking after each digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit sum cannot wrap. "4294967295" passes and "4294967296" throws at its last
        // digit. Reading stops at the first non-digit: "123\n" gives 123.
        if (value > UINT32_MAX) {
            rt::throwStoulOutOfRange();
        }
    }
    return static_cast<uint32_t>(value);
}
