#include "signer/commands/file_store_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "common/code_pages.h"
#include "common/filesys.h"
#include "common/text_utils.h"
#include "platform/files/write_all.h"
#include "signer/commands/file_store_names.h"

namespace {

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

// True when a page's name can say the name as it is: UTF-8 without "\",
// which in a page's names always stands between folders.
bool isSayable(std::string_view name) {
    return utils::isUtf8(name) && name.find('\\') == std::string_view::npos;
}

void appendEscaped(std::string& text, uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    text.append(1, '%').append(1, kDigits[byte >> 4]).append(1, kDigits[byte & 0x0F]);
}

// The entries of one kind (files or folders) of one folder, each with the
// name a page knows it by, in the order given. An entry shown escaped whose
// spelling is the name of one shown as it is stays out: the page's name
// means the file that has it, and no two entries may share a name.
std::vector<std::pair<const Entry*, std::string>> nameable(const std::vector<Entry>& entries,
                                                           bool folders) {
    std::set<std::string_view> asTheyAre;
    for (const Entry& entry : entries) {
        if (entry.isFolder == folders && isSayable(entry.name)) {
            asTheyAre.insert(entry.name);
        }
    }
    std::vector<std::pair<const Entry*, std::string>> named;
    for (const Entry& entry : entries) {
        if (entry.isFolder != folders) {
            continue;
        }
        std::string shown = FileStoreFolder::shownName(entry.name);
        if (shown == entry.name || asTheyAre.count(shown) == 0) {
            named.emplace_back(&entry, std::move(shown));
        }
    }
    return named;
}

[[noreturn]] void refuseWrite(const std::string& path, int errorNumber) {
    errno = errorNumber;
    throw filesys::WriteFileError(path);
}

// A temporary file's name beside the file it will become: hidden, so that no
// listing shows it, and unique in the process.
std::string temporaryNameFor(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    return "." + target.substr(0, 200) + "." + std::to_string(::getpid()) + "." +
           std::to_string(counter.fetch_add(1)) + ".tmp";
}

// Opens path without passing through a magic link of /proc, which would lead
// to another folder than the one the path names (a process's working or root
// folder). Kernels without openat2 open it plainly; the resolved path is
// judged afterwards either way.
UniqueFd openWithoutMagicLinks(const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) {
        return UniqueFd(::open(path.c_str(), flags));
    }
    return UniqueFd(static_cast<int>(fd));
}

// Opens path through no link at all (ELOOP when one is on the way). Kernels
// without openat2 open it and compare the path the kernel resolved.
UniqueFd openWithoutLinks(const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) {
        return UniqueFd(static_cast<int>(fd));
    }
    UniqueFd opened(::open(path.c_str(), flags | O_NOFOLLOW));
    if (opened.valid() && resolvedPathOf(opened.get()) != path) {
        errno = ELOOP;
        return UniqueFd();
    }
    return opened;
}

std::string identityText(const struct stat& status) {
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        path.append(1, '/').append(parts[i]);
    }
    return path.empty() ? "/" : path;
}

}  // namespace

FileStoreFolder::FileStoreFolder(std::string path, Opening opening)
    : path_(std::move(path)), serviceFolders_(ServiceFolders::current()) {
    constexpr int kOpenAnyFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    fd_ = openWithoutLinks(path_, kOpenAnyFolder);
    if (!fd_.valid() && errno == ENOENT && opening == Opening::kCreatingIt) {
        // Made from its parent's handle, once the parent has passed the
        // checks below: a folder of the service gets no new folder either.
        const FileStoreFolder parent(filesys::parentPath(path_));
        const std::string name = path_.substr(path_.find_last_of('/') + 1);
        if (::mkdirat(parent.fd_.get(), name.c_str(), 0700) == 0 || errno == EEXIST) {
            fd_ = parent.openSubfolder(name);
        }
    }
    if (!fd_.valid()) {
        if (errno == ELOOP) {
            throw FolderRefused();
        }
        throw filesys::ReadFolderError(path_);
    }
    const std::string real = resolvedPathOf(fd_.get());
    if (real.empty() || serviceFolders_.holds(real) || hasRefusedPart(real) ||
        ServiceFolders::isOnPseudoFileSystem(fd_.get())) {
        throw FolderRefused();
    }
}

std::string FileStoreFolder::identityOf(const std::string& path) {
    const UniqueFd fd = openWithoutLinks(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
        return {};
    }
    return identityText(status);
}

std::string FileStoreFolder::identity() const {
    struct stat status {};
    return ::fstat(fd_.get(), &status) == 0 ? identityText(status) : std::string();
}

bool FileStoreFolder::hasRefusedPart(const std::string& realPath) {
    const std::vector<std::string> parts = partsOf(realPath);
    // The root's own empty part is no name.
    return std::any_of(parts.begin() + 1, parts.end(), file_store_names::readsAsHidden);
}

std::string FileStoreFolder::resolve(const std::string& path) {
    std::vector<std::string> parts;
    for (std::string& part : partsOf(path)) {
        if (!part.empty()) {
            parts.push_back(std::move(part));
        }
    }
    for (size_t existing = parts.size();; --existing) {
        const UniqueFd fd = openWithoutMagicLinks(joined(parts, existing), O_PATH | O_CLOEXEC);
        if (fd.valid()) {
            struct stat status {};
            if (::fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
                ServiceFolders::isOnPseudoFileSystem(fd.get())) {
                throw FolderRefused();
            }
            std::string real = resolvedPathOf(fd.get());
            if (real.empty()) {
                throw FolderRefused();
            }
            for (size_t i = existing; i < parts.size(); ++i) {
                real.append(real.back() == '/' ? "" : "/").append(parts[i]);
            }
            return real;
        }
        // Only a part that is not there yet may follow; a magic link, a file
        // on the way or a folder that cannot be looked into is no place the
        // user could be shown.
        if (errno != ENOENT || existing == 0) {
            throw FolderRefused();
        }
    }
}

bool FileStoreFolder::isRefusedName(std::string_view relativeName) {
    const std::vector<std::string> parts = partsOf(relativeName);
    return std::any_of(parts.begin(), parts.end(), file_store_names::isRefusedPart) ||
           file_store_names::isRunnableName(parts.back());
}

std::string FileStoreFolder::pathOf(const std::string& relativeName) const {
    return filesys::joinPath(path_, shownPath(relativeName));
}

UniqueFd FileStoreFolder::openSubfolder(int parent, const std::string& name) const {
    UniqueFd sub(::openat(parent, name.c_str(), kOpenFolder));
    struct stat status {};
    if (sub.valid() && (::fstat(sub.get(), &status) != 0 || serviceFolders_.isOneOf(status))) {
        errno = EPERM;
        return UniqueFd();
    }
    return sub;
}

UniqueFd FileStoreFolder::openSubfolder(const std::string& name) const {
    return openSubfolder(fd_.get(), name);
}

std::string FileStoreFolder::shownName(std::string_view name) {
    if (isSayable(name)) {
        return std::string(name);
    }
    // One pass: every "%" is escaped too, so the spelling reads back one way.
    std::string shown;
    size_t at = 0;
    while (at < name.size()) {
        const auto lead = static_cast<uint8_t>(name[at]);
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (lead != '%' && lead != '\\' && at + length <= name.size() &&
            utils::isUtf8(name.substr(at, length))) {
            shown.append(name.substr(at, length));
            at += length;
        } else {
            appendEscaped(shown, lead);
            ++at;
        }
    }
    return shown;
}

std::string FileStoreFolder::shownPath(std::string_view relativeName) {
    const std::vector<std::string> parts = partsOf(relativeName);
    std::string shown = shownName(parts.front());
    for (size_t i = 1; i < parts.size(); ++i) {
        shown.append(1, '/').append(shownName(parts[i]));
    }
    return shown;
}

std::vector<FileStoreFolder::File> FileStoreFolder::files(bool withFolders) const {
    std::vector<Entry> entries;
    if (!visibleEntries(fd_.get(), &entries)) {
        throw filesys::ReadFolderError(path_);
    }
    std::vector<File> files;
    const auto addFiles = [&files](std::vector<Entry> found, const std::string& folder,
                                   const std::string& prefix) {
        std::sort(found.begin(), found.end(),
                  [](const Entry& a, const Entry& b) { return a.name < b.name; });
        for (const auto& [entry, shown] : nameable(found, false)) {
            files.push_back({prefix + shown, folder, entry->name, entry->size});
        }
    };
    addFiles(entries, {}, {});
    if (!withFolders) {
        return files;
    }
    for (const auto& [folder, shown] : nameable(entries, true)) {
        const UniqueFd sub = openSubfolder(folder->name);
        std::vector<Entry> inside;
        if (sub.valid() && visibleEntries(sub.get(), &inside)) {
            addFiles(std::move(inside), folder->name, shown + '\\');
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

FileStoreFolder::Writing::~Writing() {
    for (const Staged& file : staged_) {
        if (!file.placed) {
            const UniqueFd folder = folderOf(file.relativeName, false);
            if (folder.valid()) {
                ::unlinkat(folder.get(), file.temporary.c_str(), 0);
            }
        }
    }
}

UniqueFd FileStoreFolder::Writing::folderOf(const std::string& relativeName, bool creating) const {
    const std::vector<std::string> parts = partsOf(relativeName);
    UniqueFd folder(::dup(folder_.fd_.get()));
    for (size_t i = 0; folder.valid() && i + 1 < parts.size(); ++i) {
        if (creating && ::mkdirat(folder.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
            return UniqueFd();
        }
        // O_NOFOLLOW: a link in place of a folder leads nowhere.
        folder = folder_.openSubfolder(folder.get(), parts[i]);
    }
    return folder;
}

void FileStoreFolder::Writing::add(const std::string& relativeName, const Producer& produce) {
    const std::string path = folder_.pathOf(relativeName);
    if (isRefusedName(relativeName)) {
        refuseWrite(path, EPERM);
    }
    const UniqueFd folder = folderOf(relativeName, true);
    if (!folder.valid()) {
        throw filesys::WriteFileError(path);
    }
    const std::string name = partsOf(relativeName).back();
    struct stat existing {};
    const bool replacing =
        ::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (replacing && !S_ISREG(existing.st_mode)) {
        refuseWrite(
            path, S_ISLNK(existing.st_mode) ? ELOOP : (S_ISDIR(existing.st_mode) ? EISDIR : EPERM));
    }
    UniqueFd temporary;
    std::string temporaryName;
    for (int attempt = 0; attempt < 100 && !temporary.valid(); ++attempt) {
        temporaryName = temporaryNameFor(name);
        temporary = UniqueFd(::openat(folder.get(), temporaryName.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!temporary.valid() && errno != EEXIST) {
            break;
        }
    }
    if (!temporary.valid()) {
        throw filesys::WriteFileError(path);
    }
    staged_.push_back({relativeName, temporaryName, false});
    // A page's file is data, never a program, whatever it replaces.
    const mode_t mode = replacing ? (existing.st_mode & 07777 & ~kExecuteBits) : 0600;
    if (::fchmod(temporary.get(), mode) != 0) {
        throw filesys::WriteFileError(path);
    }
    produce([&](std::span<const uint8_t> chunk) {
        if (!platform::writeAll(temporary.get(), chunk.data(), chunk.size())) {
            throw filesys::WriteFileError(path);
        }
    });
    if (!temporary.close()) {
        throw filesys::WriteFileError(path);
    }
}

void FileStoreFolder::Writing::commit() {
    if (staged_.empty()) {
        return;
    }
    // One sync for every file of the archive: their contents are on the disk
    // before any of them replaces an old file.
    if (::syncfs(folder_.fd_.get()) != 0) {
        throw filesys::WriteFileError(folder_.pathOf(staged_.front().relativeName));
    }
    for (Staged& file : staged_) {
        const UniqueFd folder = folderOf(file.relativeName, false);
        const std::string name = partsOf(file.relativeName).back();
        if (!folder.valid() ||
            ::renameat(folder.get(), file.temporary.c_str(), folder.get(), name.c_str()) != 0) {
            throw filesys::WriteFileError(folder_.pathOf(file.relativeName));
        }
        file.placed = true;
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
