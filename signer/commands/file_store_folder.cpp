#include "signer/commands/file_store_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>

#include "common/filesys.h"
#include "common/text_utils.h"

namespace {

// What the desktop starts by itself or a shell runs: a page's file is data,
// and its name must not make it a program for whoever opens it.
constexpr std::array<std::string_view, 16> kRefusedEndings{
    ".desktop", ".sh", ".bash", ".zsh", ".ksh", ".csh", ".tcsh", ".fish",
    ".py",      ".pl", ".rb",   ".php", ".lua", ".tcl", ".run",  ".appimage",
};

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kExecuteBits = S_IXUSR | S_IXGRP | S_IXOTH;

std::vector<std::string> partsOf(std::string_view relativeName) {
    std::vector<std::string> parts(1);
    for (const char c : relativeName) {
        if (c == '/' || c == '\\') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

struct Entry {
    std::string name;
    bool isFolder = false;
    uint64_t size = 0;
};

// The regular files and real folders of an open folder, hidden names left
// out; links are neither. False when the folder cannot be read.
bool visibleEntries(int folder, std::vector<Entry>* entries) {
    const int own = ::dup(folder);
    if (own < 0) {
        return false;
    }
    std::unique_ptr<DIR, FolderCloser> stream(::fdopendir(own));
    if (!stream) {
        ::close(own);
        return false;
    }
    ::rewinddir(stream.get());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            return errno == 0;
        }
        if (entry->d_name[0] == '.') {
            continue;
        }
        struct stat status {};
        if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
            entries->push_back(
                {entry->d_name, S_ISDIR(status.st_mode), static_cast<uint64_t>(status.st_size)});
        }
    }
}

[[noreturn]] void refuseWrite(const std::string& path, int errorNumber) {
    errno = errorNumber;
    throw filesys::WriteFileError(path);
}

bool writeAll(int fd, std::span<const uint8_t> data) {
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (put == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        data = data.subspan(static_cast<size_t>(put));
    }
    return true;
}

// A file of the folder while it is written; removed unless it was renamed
// over its target.
class TemporaryFile {
public:
    TemporaryFile(int folder, const std::string& target) : folder_(folder) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = "." + target.substr(0, 200) + "." +
                                     std::to_string(::getpid()) + "." +
                                     std::to_string(counter.fetch_add(1)) + ".tmp";
            fd_ = UniqueFd(::openat(folder, name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd_.valid()) {
                name_ = name;
                return;
            }
            if (errno != EEXIST) {
                return;
            }
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!renamed_ && !name_.empty()) {
            const int saved = errno;
            fd_.close();
            ::unlinkat(folder_, name_.c_str(), 0);
            errno = saved;
        }
    }

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    bool finishAs(const std::string& target) {
        if (::fsync(fd_.get()) != 0 || !fd_.close() ||
            ::renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0) {
            return false;
        }
        renamed_ = true;
        return true;
    }

private:
    int folder_;
    std::string name_;
    UniqueFd fd_;
    bool renamed_ = false;
};

}  // namespace

FileStoreFolder::FileStoreFolder(std::string path) : path_(std::move(path)) {
    fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_.valid()) {
        throw filesys::ReadFolderError(path_);
    }
}

bool FileStoreFolder::isRefusedName(std::string_view relativeName) {
    const std::vector<std::string> parts = partsOf(relativeName);
    for (const std::string& part : parts) {
        if (part.empty() || part.front() == '.') {
            return true;
        }
    }
    return std::any_of(kRefusedEndings.begin(), kRefusedEndings.end(),
                       [&](std::string_view ending) { return utils::endsWith(parts.back(), ending); });
}

std::string FileStoreFolder::pathOf(const std::string& relativeName) const {
    std::string name = relativeName;
    std::replace(name.begin(), name.end(), '\\', '/');
    return filesys::joinPath(path_, name);
}

UniqueFd FileStoreFolder::openSubfolder(const std::string& name) const {
    return UniqueFd(::openat(fd_.get(), name.c_str(), kOpenFolder));
}

std::vector<FileStoreFolder::File> FileStoreFolder::files(bool withFolders) const {
    std::vector<Entry> entries;
    if (!visibleEntries(fd_.get(), &entries)) {
        throw filesys::ReadFolderError(path_);
    }
    const auto byName = [](const Entry& a, const Entry& b) { return a.name < b.name; };
    std::vector<File> files;
    const auto addFiles = [&files, &byName](std::vector<Entry> found, const std::string& folder) {
        std::sort(found.begin(), found.end(), byName);
        for (const Entry& entry : found) {
            if (!entry.isFolder) {
                const std::string prefix = folder.empty() ? std::string() : folder + '\\';
                files.push_back({prefix + entry.name, folder, entry.name, entry.size});
            }
        }
    };
    addFiles(entries, {});
    if (!withFolders) {
        return files;
    }
    for (const Entry& folder : entries) {
        if (!folder.isFolder) {
            continue;
        }
        const UniqueFd sub = openSubfolder(folder.name);
        std::vector<Entry> inside;
        if (sub.valid() && visibleEntries(sub.get(), &inside)) {
            addFiles(std::move(inside), folder.name);
        }
    }
    return files;
}

Bytes FileStoreFolder::read(const File& file) const {
    const std::string path = pathOf(file.name);
    UniqueFd sub;
    if (!file.subfolder.empty()) {
        sub = openSubfolder(file.subfolder);
        if (!sub.valid()) {
            throw filesys::ReadFileError(path);
        }
    }
    UniqueFd fd(::openat(sub.valid() ? sub.get() : fd_.get(), file.fileName.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
        throw filesys::ReadFileError(path);
    }
    if (!S_ISREG(status.st_mode)) {
        errno = EPERM;
        throw filesys::ReadFileError(path);
    }
    Bytes data;
    uint8_t chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw filesys::ReadFileError(path);
        }
        if (got == 0) {
            return data;
        }
        data.insert(data.end(), chunk, chunk + got);
    }
}

void FileStoreFolder::write(const std::string& relativeName, const Producer& produce) const {
    const std::string path = pathOf(relativeName);
    if (isRefusedName(relativeName)) {
        refuseWrite(path, EPERM);
    }
    const std::vector<std::string> parts = partsOf(relativeName);
    UniqueFd folder(::dup(fd_.get()));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (::mkdirat(folder.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
            throw filesys::WriteFileError(path);
        }
        // O_NOFOLLOW: a link in place of a folder leads nowhere.
        UniqueFd next(::openat(folder.get(), parts[i].c_str(), kOpenFolder));
        if (!next.valid()) {
            throw filesys::WriteFileError(path);
        }
        folder = std::move(next);
    }
    const std::string& name = parts.back();
    struct stat existing {};
    const bool replacing = ::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (replacing && !S_ISREG(existing.st_mode)) {
        refuseWrite(path, S_ISLNK(existing.st_mode) ? ELOOP : (S_ISDIR(existing.st_mode) ? EISDIR : EPERM));
    }
    TemporaryFile temporary(folder.get(), name);
    if (!temporary.valid()) {
        throw filesys::WriteFileError(path);
    }
    // A page's file is data, never a program, whatever it replaces.
    const mode_t mode = replacing ? (existing.st_mode & 07777 & ~kExecuteBits) : 0600;
    if (::fchmod(temporary.fd(), mode) != 0) {
        throw filesys::WriteFileError(path);
    }
    produce([&](std::span<const uint8_t> chunk) {
        if (!writeAll(temporary.fd(), chunk)) {
            throw filesys::WriteFileError(path);
        }
    });
    if (!temporary.finishAs(name)) {
        throw filesys::WriteFileError(path);
    }
}

bool FileStoreFolder::remove(const File& file) const {
    UniqueFd sub;
    if (!file.subfolder.empty()) {
        sub = openSubfolder(file.subfolder);
        if (!sub.valid()) {
            return false;
        }
    }
    return ::unlinkat(sub.valid() ? sub.get() : fd_.get(), file.fileName.c_str(), 0) == 0 ||
           errno == ENOENT;
}

void FileStoreFolder::removeEmptySubfolders() const {
    std::vector<Entry> entries;
    if (!visibleEntries(fd_.get(), &entries)) {
        return;
    }
    for (const Entry& entry : entries) {
        if (entry.isFolder) {
            // Only an empty folder goes; one that still holds anything stays.
            ::unlinkat(fd_.get(), entry.name.c_str(), AT_REMOVEDIR);
        }
    }
}
