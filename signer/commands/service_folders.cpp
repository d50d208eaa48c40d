#include "signer/commands/service_folders.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <optional>

#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "platform/dialog-channel/dialog_process.h"
#include "platform/folders/user_folders.h"

namespace {

// Mounted where the system puts them; their files are the kernel's and the
// running programs' own, not the user's.
constexpr std::array<std::string_view, 4> kPseudoFileSystemRoots{"/proc", "/sys", "/dev", "/run"};

constexpr std::array<unsigned long, 11> kPseudoFileSystemTypes{
    PROC_SUPER_MAGIC,    SYSFS_MAGIC,    DEVPTS_SUPER_MAGIC, CGROUP_SUPER_MAGIC,
    CGROUP2_SUPER_MAGIC, DEBUGFS_MAGIC,  TRACEFS_MAGIC,      SECURITYFS_MAGIC,
    BPF_FS_MAGIC,        PSTOREFS_MAGIC, EFIVARFS_MAGIC,
};

// True when path is folder or lies below it.
bool isAtOrBelow(std::string_view path, std::string_view folder) {
    if (folder == "/") {
        return true;
    }
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::optional<std::string> resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (path.empty() || ::realpath(path.c_str(), buffer) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer);
}

std::vector<std::string> serviceFolderPaths() {
    std::vector<std::string> paths;
    try {
        paths.push_back(getHostFolder());
    } catch (const std::exception&) {
    }
    paths.push_back(dialogs::ownFolder());
    if (const auto config = platform::folders::configHome()) {
        paths.push_back(*config + "/quolt");
    }
    if (const auto data = platform::folders::dataHome()) {
        paths.push_back(*data + "/quolt");
        paths.push_back(*data + "/QUOLT");
    }
    return paths;
}

}  // namespace

ServiceFolders ServiceFolders::current() {
    ServiceFolders folders;
    for (const std::string& path : serviceFolderPaths()) {
        const auto real = resolved(path);
        struct stat status {};
        if (real && ::stat(real->c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            folders.places_.push_back({*real, status.st_dev, status.st_ino});
        }
    }
    for (const std::string_view root : kPseudoFileSystemRoots) {
        struct stat status {};
        const std::string path(root);
        if (::stat(path.c_str(), &status) == 0) {
            folders.places_.push_back({path, status.st_dev, status.st_ino});
        }
    }
    return folders;
}

bool ServiceFolders::holds(const std::string& realPath) const {
    return std::any_of(places_.begin(), places_.end(),
                       [&](const Place& place) { return isAtOrBelow(realPath, place.path); }) ||
           std::any_of(kPseudoFileSystemRoots.begin(), kPseudoFileSystemRoots.end(),
                       [&](std::string_view root) { return isAtOrBelow(realPath, root); });
}

bool ServiceFolders::isAtOrAbove(const std::string& realPath) const {
    return std::any_of(places_.begin(), places_.end(),
                       [&](const Place& place) { return isAtOrBelow(place.path, realPath); });
}

bool ServiceFolders::isOneOf(const struct stat& folder) const {
    return std::any_of(places_.begin(), places_.end(), [&](const Place& place) {
        return place.device == folder.st_dev && place.inode == folder.st_ino;
    });
}

bool ServiceFolders::isOnPseudoFileSystem(int folder) {
    struct statfs system {};
    if (::fstatfs(folder, &system) != 0) {
        return true;
    }
    const auto type = static_cast<unsigned long>(system.f_type);
    return std::find(kPseudoFileSystemTypes.begin(), kPseudoFileSystemTypes.end(), type) !=
           kPseudoFileSystemTypes.end();
}

std::string resolvedPathOf(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) {
        return {};
    }
    return std::string(buffer, static_cast<size_t>(length));
}

FolderRefused::FolderRefused()
    : BasicException(status::kInvalidParam, libraryMessages.text("QS-004009")) {}
