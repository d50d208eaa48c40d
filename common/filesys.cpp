#include "common/filesys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "common/message_catalog.h"
#include "common/text_utils.h"
#include "platform/files/own_folder.h"
#include "platform/files/unique_fd.h"
#include "platform/files/write_all.h"
#include "platform/folders/user_folders.h"

namespace filesys {
namespace {

// A catalogue text for a C error number, or none.
const char* detailCode(int errorNumber, bool isFolder) {
    switch (errorNumber) {
        case EPERM:
            return "QS-0110";
        case ENOENT:
            return isFolder ? "QS-0106" : "QS-0107";
        case EACCES:
            return "QS-0100";
        case EEXIST:
            return "QS-0101";
        case ENOTDIR:
            return "QS-0108";
        case EISDIR:
            return "QS-0103";
        case EMFILE:
            return "QS-0104";
        case EFBIG:
            return "QS-0102";
        case EROFS:
            return "QS-0111";
        case ENAMETOOLONG:
            return "QS-0105";
        case ENOTEMPTY:
            return "QS-0109";
        default:
            return nullptr;
    }
}

// What the service creates is its user's alone, whatever umask the process
// inherited: files hold keys, containers, settings and logs, and a folder
// exposes the names of what it holds.
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kNewFolderMode = 0700;
constexpr mode_t kGroupAndOtherBits = 077;
constexpr int kOpenOwnFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A file that is read for its content only: a pipe put in place of it must
// not hold the reader waiting for a writer that never comes.
constexpr int kOpenToRead = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// What one whole-file read may hold (setWholeReadBound); 0: memory alone.
std::atomic<uint64_t> wholeReadBound{0};

// Throws error with errno set to errorNumber, so that its detail names the
// cause and not whatever a later call left behind.
template <typename Error>
[[noreturn]] void throwWithErrno(const std::string& path, int errorNumber) {
    errno = errorNumber;
    throw Error(path);
}

// Closes a folder stream on every path.
struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};
using FolderStream = std::unique_ptr<DIR, FolderCloser>;

struct FolderEntry {
    std::string name;
    bool isFolder = false;
};

// Reads the entries of an open folder stream, "." and ".." left out. With
// followLinks a link counts as what it points to (a broken link as a file);
// without, a link is never a folder. False when the reading fails; errno
// tells why.
bool readEntries(DIR* folder, bool followLinks, std::vector<FolderEntry>* entries) {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            return errno == 0;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || (followLinks && entry->d_type == DT_LNK)) {
            struct stat status {};
            const int flags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
            isFolder = ::fstatat(::dirfd(folder), entry->d_name, &status, flags) == 0 &&
                       S_ISDIR(status.st_mode);
        }
        entries->push_back({name, isFolder});
    }
}

// Opens a stream over the folder fd names (the stream then owns it) and reads
// its entries, not following links. False when either fails; entries may
// then hold those read before the failure.
bool readFolder(UniqueFd fd, FolderStream* folder, std::vector<FolderEntry>* entries) {
    folder->reset(::fdopendir(fd.get()));
    if (!*folder) {
        return false;
    }
    fd.release();
    return readEntries(folder->get(), false, entries);
}

// The folder part of a path with its trailing '/', or nothing.
std::string folderPrefix(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The name stem of target's temporary files: "." and target's name, cut short
// enough that the longest name still leaves room for the suffix.
std::string temporaryStem(const std::string& target) {
    const std::string prefix = folderPrefix(target);
    return "." + target.substr(prefix.size()).substr(0, 200) + ".";
}

// ".<name>.<pid>.<n>.tmp": the temporary names of target.
bool isTemporaryName(const std::string& name, const std::string& stem) {
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() <= stem.size() + kSuffix.size() || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        return false;
    }
    const std::string middle = name.substr(stem.size(), name.size() - stem.size() - kSuffix.size());
    const size_t dot = middle.find('.');
    const auto digits = [](std::string_view text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return dot != std::string::npos && digits(std::string_view(middle).substr(0, dot)) &&
           digits(std::string_view(middle).substr(dot + 1));
}

// Where the new content is put together before it replaces the target, in
// the target's folder (so that the rename is atomic), named relative to that
// folder's descriptor. An unnamed file (O_TMPFILE) vanishes with a writer
// that dies before it is done; it gets a name only just before the rename.
// A named one is removed unless it was renamed over the target.
class TemporaryFile {
public:
    // With unnamed, an unnamed file, or none (opened() false) where the file
    // system has no such files. Throws WriteFileError for reportedPath.
    TemporaryFile(int folder, const std::string& targetName, bool unnamed,
                  const std::string& reportedPath)
        : folder_(folder), stem_(temporaryStem(targetName)) {
        if (unnamed) {
            fd_ = UniqueFd(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode));
            return;
        }
        if (!createNamed()) {
            throw WriteFileError(reportedPath);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!renamed_) {
            const int saved = errno;
            fd_.close();
            if (!name_.empty()) {
                ::unlinkat(folder_, name_.c_str(), 0);
            }
            errno = saved;
        }
    }

    bool opened() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // Links an unnamed file under a fresh temporary name; false when the
    // system lets no unnamed file be linked.
    bool giveName() {
        if (!name_.empty()) {
            return true;
        }
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = nextName();
            if (::linkat(fd_.get(), "", folder_, name.c_str(), AT_EMPTY_PATH) == 0 ||
                ::linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                name_ = name;
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        return false;
    }
    bool close() { return fd_.close(); }
    bool renameTo(const std::string& targetName) {
        renamed_ = ::renameat(folder_, name_.c_str(), folder_, targetName.c_str()) == 0;
        return renamed_;
    }

private:
    std::string nextName() {
        static std::atomic<unsigned> counter{0};
        return stem_ + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) +
               ".tmp";
    }
    bool createNamed() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_ = nextName();
            fd_ = UniqueFd(::openat(folder_, name_.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    kNewFileMode));
            if (fd_.valid()) {
                return true;
            }
            if (errno != EEXIST) {
                break;
            }
        }
        name_.clear();
        return false;
    }

    int folder_;
    std::string stem_;
    std::string name_;
    UniqueFd fd_;
    bool renamed_ = false;
};

// The folder part of a path ("." without one, "/" for the root) and the
// name behind it.
std::pair<std::string, std::string> splitFolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

FileIOError::FileIOError(std::string path, const char* code, bool isFolder)
    : FileIOError(std::move(path), code, errno, isFolder) {}

FileIOError::FileIOError(std::string path, const char* code, int errorNumber, bool isFolder)
    : FileIOError(std::move(path), code, errorText(errorNumber, isFolder)) {
    errorNumber_ = errorNumber;
}

FileIOError::FileIOError(std::string path, const char* code, const std::string& detail)
    : path_(std::move(path)),
      code_(code),
      message_(baseMessages.formatText(code, path_.c_str(), detail.c_str())) {}

ReadFileError::ReadFileError(std::string path) : FileIOError(std::move(path), "QS-0006", false) {}

ReadFileError::ReadFileError(std::string path, const std::string& detail)
    : FileIOError(std::move(path), "QS-0006", detail) {}

WriteFileError::WriteFileError(std::string path) : FileIOError(std::move(path), "QS-0007", false) {}

ReadFolderError::ReadFolderError(std::string path)
    : FileIOError(std::move(path), "QS-0008", true) {}

std::string errorText(int errorNumber, bool isFolder) {
    if (errorNumber == 0) {
        return {};
    }
    if (const char* code = detailCode(errorNumber, isFolder)) {
        return baseMessages.text(code);
    }
    char buffer[256];
    return ::strerror_r(errorNumber, buffer, sizeof buffer);
}

bool createDirectory(const std::string& path) {
    return ::mkdir(path.c_str(), kNewFolderMode) == 0;
}

void createDirectories(const std::string& relativePath, const std::string& base) {
    // Either separator may appear, also both in one path (names from an
    // archive made on another system).
    std::string normalised = relativePath;
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    const std::vector<std::string> parts = utils::split(normalised, '/', false, false);
    std::string folder = base;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        folder = joinPath(folder, parts[i]);
        createDirectory(folder);
    }
}

bool removeAll(const std::string& path, bool recursive) {
    if (recursive) {
        // O_NOFOLLOW: a link in place of the folder is not a way into another.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid()) {
            FolderStream folder;
            std::vector<FolderEntry> entries;
            if (!readFolder(std::move(fd), &folder, &entries)) {
                return false;
            }
            for (const auto& entry : entries) {
                if (entry.isFolder && !removeAll(joinPath(path, entry.name), true)) {
                    return false;
                }
            }
            for (const auto& entry : entries) {
                if (!entry.isFolder &&
                    ::unlinkat(::dirfd(folder.get()), entry.name.c_str(), 0) != 0 &&
                    errno != ENOENT) {
                    return false;
                }
            }
        } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
            return false;
        }
    }
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

namespace {

// deleteFilesInTree below the open folder; path names it in errors.
void deleteFilesBelow(UniqueFd folderFd, const std::string& path,
                      const std::function<bool(const std::string&)>& matches) {
    FolderStream folder;
    std::vector<FolderEntry> entries;
    if (!readFolder(std::move(folderFd), &folder, &entries)) {
        throw ReadFolderError(path);
    }
    const int fd = ::dirfd(folder.get());
    for (const auto& entry : entries) {
        if (entry.isFolder) {
            continue;
        }
        struct stat status {};
        if (matches(entry.name) &&
            ::fstatat(fd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode)) {
            ::unlinkat(fd, entry.name.c_str(), 0);
        }
    }
    for (const auto& entry : entries) {
        if (!entry.isFolder) {
            continue;
        }
        // O_NOFOLLOW: a folder swapped for a link since it was listed is
        // passed over, not entered.
        UniqueFd inner(
            ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner.valid()) {
            if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) {
                continue;
            }
            throw ReadFolderError(joinPath(path, entry.name));
        }
        deleteFilesBelow(std::move(inner), joinPath(path, entry.name), matches);
    }
}

}  // namespace

void deleteFilesInTree(const std::string& folder,
                       const std::function<bool(const std::string&)>& matches) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        throw ReadFolderError(folder);
    }
    deleteFilesBelow(std::move(fd), folder, matches);
}

std::string parentPath(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos) {
        return path;
    }
    return path.substr(0, separator);
}

std::string joinPath(const std::string& base, const std::string& name) {
    return base + "/" + name;
}

std::string knownFolderPath(KnownFolder folder) {
    std::optional<std::string> path;
    switch (folder) {
        case KnownFolder::LocalAppData:
            path = platform::folders::dataHome();
            break;
        case KnownFolder::Profile:
            path = platform::folders::homeFolder();
            break;
    }
    if (!path) {
        throw std::runtime_error(baseMessages.text("QS-0004"));
    }
    return *path;
}

std::string localAppDataPath() {
    return knownFolderPath(KnownFolder::LocalAppData);
}

std::string userProfilePath() {
    return knownFolderPath(KnownFolder::Profile);
}

std::vector<std::string> listFolder(const std::string& path, bool wantFiles, bool wantFolders,
                                    bool ignoreMissing) {
    FolderStream folder(::opendir(path.c_str()));
    if (!folder) {
        if (ignoreMissing && errno == ENOENT) {
            return {};
        }
        throw ReadFolderError(path);
    }
    std::vector<FolderEntry> entries;
    if (!readEntries(folder.get(), true, &entries)) {
        throw ReadFolderError(path);
    }
    std::vector<std::string> names;
    for (auto& entry : entries) {
        if (entry.isFolder ? wantFolders : wantFiles) {
            names.push_back(std::move(entry.name));
        }
    }
    return names;
}

namespace {

enum class Links { Followed, Refused };

Bytes readWhole(const std::string& path, uint64_t minSize, uint64_t maxSize, Links links) {
    // Non-blocking: opening a pipe put in place of the file would wait for a
    // writer that never comes.
    const int noFollow = links == Links::Refused ? O_NOFOLLOW : 0;
    UniqueFd fd(::open(path.c_str(), kOpenToRead | noFollow));
    if (!fd.valid()) {
        throw ReadFileError(path);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throw ReadFileError(path);
    }
    if (S_ISDIR(status.st_mode)) {
        throwWithErrno<ReadFileError>(path, EISDIR);
    }
    if (!S_ISREG(status.st_mode)) {
        throw ReadFileError(path, baseMessages.text("QS-0112"));
    }
    if (links == Links::Refused && status.st_nlink > 1) {
        // A second name elsewhere makes it someone else's file as much as
        // this folder's.
        throwWithErrno<ReadFileError>(path, EMLINK);
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    if (minSize != 0 && size < minSize) {
        errno = 0;
        throw FileIOError(path, "QS-0010", false);
    }
    if (maxSize != 0 && size > maxSize) {
        errno = 0;
        throw FileIOError(path, "QS-0011", false);
    }
    const uint64_t bound = wholeReadBound.load();
    if (bound != 0 && size > bound) {
        throwWithErrno<ReadFileError>(path, ENOMEM);
    }
    Bytes data;
    try {
        data.resize(size);
    } catch (const std::exception&) {
        throwWithErrno<ReadFileError>(path, ENOMEM);
    }
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t got = ::read(fd.get(), data.data() + done, data.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw ReadFileError(path);
        }
        if (got == 0) {
            // The file became shorter while it was read.
            throwWithErrno<ReadFileError>(path, 0);
        }
        done += static_cast<size_t>(got);
    }
    return data;
}

}  // namespace

Bytes readFile(const std::string& path, uint64_t minSize, uint64_t maxSize) {
    return readWhole(path, minSize, maxSize, Links::Followed);
}

Bytes readUnlinkedFile(const std::string& path, uint64_t minSize, uint64_t maxSize) {
    return readWhole(path, minSize, maxSize, Links::Refused);
}

std::map<std::string, Bytes> readFolderFiles(const std::string& path, uint64_t minSize,
                                             uint64_t maxSize) {
    std::map<std::string, Bytes> files;
    std::vector<std::string> names;
    try {
        names = listFolder(path, true, false, false);
    } catch (const FileIOError&) {
        return files;
    }
    for (const auto& name : names) {
        try {
            files.emplace(name, readFile(joinPath(path, name), minSize, maxSize));
        } catch (const FileIOError&) {
            // An unreadable file is left out.
        }
    }
    return files;
}

std::optional<uint64_t> regularFileSize(const std::string& path) {
    // Non-blocking: a pipe in the folder must not hold the caller.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(status.st_size);
}

bool deleteFile(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    if (::unlink(path.c_str()) == 0) {
        return true;
    }
    if (errno != ENOENT) {
        return false;
    }
    // Missing is fine only when the folder it would be in exists.
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat status {};
    return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string resolvedPath(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            std::string target = resolved;
            std::free(resolved);
            return target;
        }
    }
    return path;
}

namespace {

// How a file that is replaced keeps its permission bits: as they were, as
// they were without the rights of group and others, or not at all (the
// name itself gets a new file with the bits its writer gives, whatever was
// there).
enum class ReplacedMode { Kept, OwnerOnly, NewEntry };

// The largest piece one copy_file_range call is asked for, and the buffer
// of the copy through memory where the file system copies nothing itself.
constexpr size_t kCopyPiece = size_t{1} << 30;
constexpr size_t kCopyBuffer = size_t{1} << 16;

// Copies the whole content of the file from (from its start) to where the
// file to stands, on disk where the file system can, else through a small
// buffer: a file of any size costs no more memory than that. A read that
// fails throws ReadFileError for reportedPath; false with errno set when to
// cannot take the bytes.
bool copyContent(int from, int to, const std::string& reportedPath) {
    loff_t offset = 0;
    for (;;) {
        const ssize_t copied = ::copy_file_range(from, &offset, to, nullptr, kCopyPiece, 0);
        if (copied > 0) {
            continue;
        }
        if (copied == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
            return false;
        }
        // No copy in the file system (EXDEV, EOPNOTSUPP, ENOSYS, EINVAL …),
        // or a failure that does not say whose: the copy through memory goes
        // on from here and tells a read from a write.
        break;
    }
    std::vector<uint8_t> buffer(kCopyBuffer);
    for (;;) {
        const ssize_t got = ::pread(from, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw ReadFileError(reportedPath);
        }
        if (got == 0) {
            return true;
        }
        if (!platform::writeAll(to, buffer.data(), static_cast<size_t>(got))) {
            return false;
        }
        offset += got;
    }
}

// Replaces the file name in the open folder with data, after the content of
// the open file copyFirst where it is not -1; newEntryMode gives the
// permission bits of a new entry, reportedPath names the file in errors.
void replaceIn(int folder, const std::string& name, std::span<const uint8_t> data,
               ReplacedMode replacedMode, mode_t newEntryMode, const std::string& reportedPath,
               int copyFirst = -1) {
    const bool newEntry = replacedMode == ReplacedMode::NewEntry;
    struct stat existing {};
    const bool replacing =
        ::fstatat(folder, name.c_str(), &existing, newEntry ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    if (replacing && S_ISDIR(existing.st_mode)) {
        throwWithErrno<WriteFileError>(reportedPath, EISDIR);
    }
    if (replacing && !newEntry && !S_ISREG(existing.st_mode)) {
        // A device or pipe takes the bytes itself; renaming over it would
        // replace the device node with a plain file.
        // Opened non-blocking: a pipe nobody reads fails at once instead of
        // waiting for a reader; once open, writes wait as usual.
        UniqueFd fd(
            ::openat(folder, name.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.valid() || ::fcntl(fd.get(), F_SETFL, 0) != 0 ||
            !platform::writeAll(fd.get(), data.data(), data.size()) || !fd.close()) {
            throw WriteFileError(reportedPath);
        }
        return;
    }
    // An unnamed temporary file first; a named one where the file system
    // has no unnamed files or cannot link them.
    for (const bool unnamed : {true, false}) {
        TemporaryFile temporary(folder, name, unnamed, reportedPath);
        if (!temporary.opened()) {
            continue;
        }
        // A replaced file keeps who may read it: a private file stays private,
        // and one that holds a secret loses what others were given.
        mode_t kept = newEntry ? newEntryMode : existing.st_mode & 07777;
        if (replacedMode == ReplacedMode::OwnerOnly) {
            kept &= ~kGroupAndOtherBits;
        }
        if (replacing && replacedMode == ReplacedMode::Kept) {
            // The file stays its owner's where the writer may give it so (a
            // privileged writer, or the owner itself for a group of its
            // own); elsewhere the new file is the writer's, as an editor's
            // save leaves it.
            [[maybe_unused]] const int ownerKept =
                ::fchown(temporary.fd(), existing.st_uid, existing.st_gid);
        }
        if (((replacing || newEntry) && ::fchmod(temporary.fd(), kept) != 0) ||
            (copyFirst != -1 && !copyContent(copyFirst, temporary.fd(), reportedPath)) ||
            !platform::writeAll(temporary.fd(), data.data(), data.size()) ||
            ::fsync(temporary.fd()) != 0) {
            throw WriteFileError(reportedPath);
        }
        if (!temporary.giveName()) {
            continue;
        }
        if (!temporary.close() || !temporary.renameTo(name)) {
            throw WriteFileError(reportedPath);
        }
        ::fsync(folder);
        return;
    }
    throw WriteFileError(reportedPath);
}

void replaceFile(const std::string& path, std::span<const uint8_t> data, ReplacedMode replacedMode,
                 mode_t newEntryMode = kNewFileMode) {
    const bool newEntry = replacedMode == ReplacedMode::NewEntry;
    const auto [folderPath, name] = splitFolder(newEntry ? path : resolvedPath(path));
    UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        throw WriteFileError(path);
    }
    replaceIn(folder.get(), name, data, replacedMode, newEntryMode, path);
}

// Opens the folder named by the open folder and name, made first where it
// is missing, never through a link at its name. WriteFileError for
// reportedPath when there is no such folder of its own.
UniqueFd openOwnSubfolder(const UniqueFd& parent, const std::string& name,
                          const std::string& reportedPath) {
    if (::mkdirat(parent.get(), name.c_str(), kNewFolderMode) != 0 && errno != EEXIST) {
        throw WriteFileError(reportedPath);
    }
    UniqueFd folder(::openat(parent.get(), name.c_str(), kOpenOwnFolder));
    if (!folder.valid()) {
        throw WriteFileError(reportedPath);
    }
    return folder;
}

}  // namespace

void writeFile(const std::string& path, std::span<const uint8_t> data) {
    replaceFile(path, data, ReplacedMode::Kept);
}

void appendToFile(const std::string& path, std::span<const uint8_t> data) {
    const auto [folderPath, name] = splitFolder(resolvedPath(path));
    UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        throw WriteFileError(path);
    }
    // Only a file that is not there starts empty: one that exists but cannot
    // be read is never replaced. A name that can hold no file is refused
    // below as a write refuses it.
    UniqueFd old(::openat(folder.get(), name.c_str(), kOpenToRead));
    if (!old.valid() && errno != ENOENT && errno != ENAMETOOLONG && errno != ENOTDIR) {
        throw ReadFileError(path);
    }
    struct stat status {};
    if (old.valid() && (::fstat(old.get(), &status) != 0 || !S_ISREG(status.st_mode))) {
        // A device or pipe takes the data as writeFile gives it; a pipe held
        // open here would take it for a reader that is gone a moment later.
        old.close();
    }
    replaceIn(folder.get(), name, data, ReplacedMode::Kept, kNewFileMode, path,
              old.valid() ? old.get() : -1);
}

void setWholeReadBound(uint64_t bytes) {
    wholeReadBound.store(bytes);
}

void writePrivateFile(const std::string& path, std::span<const uint8_t> data) {
    replaceFile(path, data, ReplacedMode::OwnerOnly);
}

void replaceWithPrivateFile(const std::string& path, std::span<const uint8_t> data) {
    replaceFile(path, data, ReplacedMode::NewEntry);
}

void removeTemporaryLeftovers(const std::string& path) {
    const std::string target = resolvedPath(path);
    const std::string prefix = folderPrefix(target);
    const std::string stem = temporaryStem(target);
    UniqueFd fd(::open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return;
    }
    FolderStream folder;
    std::vector<FolderEntry> entries;
    // A listing cut short still removes the leftovers it names.
    if (!readFolder(std::move(fd), &folder, &entries) && !folder) {
        return;
    }
    for (const auto& entry : entries) {
        if (!entry.isFolder && isTemporaryName(entry.name, stem)) {
            ::unlinkat(::dirfd(folder.get()), entry.name.c_str(), 0);
        }
    }
}

void replaceInOwnFolder(const std::string& path, std::span<const uint8_t> data, uint32_t mode) {
    const auto [folderPath, name] = splitFolder(path);
    UniqueFd folder(platform::openOwnFolder(folderPath.c_str()));
    if (!folder.valid()) {
        throw WriteFileError(path);
    }
    replaceIn(folder.get(), name, data, ReplacedMode::NewEntry, static_cast<mode_t>(mode & 07777),
              path);
}

void replaceBelow(const std::string& base, const std::string& relativePath,
                  std::span<const uint8_t> data, uint32_t mode) {
    const std::string path = joinPath(base, relativePath);
    std::string normalised = relativePath;
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    const std::vector<std::string> parts = utils::split(normalised, '/', false, false);
    UniqueFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool climbs = std::any_of(parts.begin(), parts.end(),
                                    [](const std::string& part) { return part == ".."; });
    if (parts.empty() || climbs) {
        throwWithErrno<WriteFileError>(path, EINVAL);
    }
    if (!folder.valid()) {
        throw WriteFileError(path);
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        folder = openOwnSubfolder(folder, parts[i], path);
    }
    replaceIn(folder.get(), parts.back(), data, ReplacedMode::NewEntry,
              static_cast<mode_t>(mode & 07777), path);
}

void writeFileIn(const std::string& folder, const std::string& name, std::span<const uint8_t> data,
                 uint32_t mode) {
    replaceInOwnFolder(joinPath(folder, name), data, mode);
}

}  // namespace filesys
