#include "host/update/update_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/filesys.h"
#include "common/text_utils.h"

namespace {

constexpr const char* kBackupFolderName = "backup";
constexpr mode_t kBackupFolderMode = 0700;
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool isLink(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool copyAll(int from, int to) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t put = ::write(to, buffer + sent, static_cast<size_t>(got - sent));
            if (put < 0 && errno != EINTR) {
                return false;
            }
            sent += std::max<ssize_t>(put, 0);
        }
    }
}

// The folder that all but the last of parts name below folder, each opened
// without following a link at its name and, with make, made where missing;
// an invalid descriptor when one of them is no folder of its own.
UniqueFd openFoldersOf(UniqueFd folder, const std::vector<std::string>& parts, bool make) {
    for (size_t i = 0; i + 1 < parts.size() && folder.valid(); ++i) {
        if (make) {
            ::mkdirat(folder.get(), parts[i].c_str(), kBackupFolderMode);
        }
        folder = UniqueFd(::openat(folder.get(), parts[i].c_str(), kOpenFolder));
    }
    return folder;
}

}  // namespace

UpdateBackup::UpdateBackup(const std::string& hostFolder)
    : hostFolder_(hostFolder), path_(filesys::joinPath(hostFolder, kBackupFolderName)) {}

void UpdateBackup::renew() {
    folder_ = UniqueFd();
    discard();
    if (::mkdir(path_.c_str(), kBackupFolderMode) != 0) {
        throw filesys::WriteFileError(path_);
    }
    folder_ = UniqueFd(::open(path_.c_str(), kOpenFolder));
    if (!folder_.valid()) {
        throw filesys::WriteFileError(path_);
    }
}

bool UpdateBackup::keep(const std::string& name) const {
    if (!folder_.valid()) {
        return false;
    }
    std::string normalised = name;
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    const std::vector<std::string> parts = utils::split(normalised, '/', false, false);
    if (parts.empty()) {
        return false;
    }
    // A link at the installed name, or in place of a folder on its way, is
    // never written through by the update, so what it leads to needs no
    // copy; and a copy of it could not be put back.
    const UniqueFd installedFolder = openFoldersOf(
        UniqueFd(::open(hostFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), parts, false);
    UniqueFd source(installedFolder.valid()
                        ? ::openat(installedFolder.get(), parts.back().c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                        : -1);
    struct stat status {};
    if (!source.valid() || ::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    const UniqueFd parent = openFoldersOf(UniqueFd(::dup(folder_.get())), parts, true);
    if (!parent.valid()) {
        return false;
    }
    UniqueFd copy(::openat(parent.get(), parts.back().c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy.valid()) {
        return false;
    }
    const bool copied = copyAll(source.get(), copy.get()) &&
                        ::fchmod(copy.get(), status.st_mode & 0777) == 0 && copy.close();
    if (!copied) {
        ::unlinkat(parent.get(), parts.back().c_str(), 0);
    }
    return copied;
}

ZipArchive UpdateBackup::contents() const {
    if (isLink(path_)) {
        throw filesys::ReadFolderError(path_);
    }
    return ZipArchive::fromFolder(path_);
}

void UpdateBackup::discard() const {
    if (isLink(path_)) {
        ::unlink(path_.c_str());
        return;
    }
    filesys::removeAll(path_);
}
