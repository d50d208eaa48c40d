#include "platform/registry/registry_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/files/file_stamp.h"
#include "platform/files/write_all.h"

#include "platform/folders/user_folders.h"

namespace platform::registry {
namespace {

using nlohmann::json;

// A registry file larger than this is not a registry file.
constexpr size_t kMaxFileSize = 16U << 20;

// Closes a descriptor on every path.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

std::string errnoText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The member of object whose name matches name, or end().
json::iterator findMember(json& object, std::string_view name) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (equalIgnoringAsciiCase(it.key(), name)) {
            return it;
        }
    }
    return object.end();
}

enum class LoadState { Loaded, Missing, Unusable };

struct LoadedFile {
    LoadState state = LoadState::Unusable;
    json document;
    std::string reason;  // why the file is unusable
};

using platform::FileStamp;
using platform::isSettled;

// The last document parsed from the file: values are read on every call
// (the language, the settings key), and parsing costs more than a stat.
class ParsedFileCache {
public:
    std::optional<json> find(const std::string& path, const FileStamp& stamp) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!entry_ || entry_->path != path || !(entry_->stamp == stamp)) {
            return std::nullopt;
        }
        return entry_->document;
    }

    void store(const std::string& path, const FileStamp& stamp, const json& document) {
        std::lock_guard<std::mutex> guard(mutex_);
        entry_.emplace(Entry{path, stamp, document});
    }

    void forget() {
        std::lock_guard<std::mutex> guard(mutex_);
        entry_.reset();
    }

private:
    struct Entry {
        std::string path;
        FileStamp stamp;
        json document;
    };

    std::mutex mutex_;
    std::optional<Entry> entry_;
};

ParsedFileCache& parsedFiles() {
    static ParsedFileCache cache;
    return cache;
}

LoadedFile loadFile(const std::string& path) {
    LoadedFile result;
    struct stat status {};
    const bool statted = ::stat(path.c_str(), &status) == 0;
    if (statted) {
        if (auto cached = parsedFiles().find(path, FileStamp(status))) {
            result.state = LoadState::Loaded;
            result.document = std::move(*cached);
            return result;
        }
    } else if (errno == ENOENT) {
        // Most users never write a value: no open on every read for that.
        result.state = LoadState::Missing;
        result.document = json::object();
        return result;
    }
    // Non-blocking: a pipe in place of the file must not hold every reader.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            result.state = LoadState::Missing;
            result.document = json::object();
        } else {
            result.reason = errnoText(errno);
        }
        return result;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        result.reason = "it is not a regular file";
        return result;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            result.reason = errnoText(errno);
            return result;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > kMaxFileSize) {
            result.reason = "the file is too large";
            return result;
        }
    }
    json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded() || !document.is_object()) {
        result.reason = "the file is not a JSON object";
        return result;
    }
    result.state = LoadState::Loaded;
    result.document = std::move(document);
    // Stamped before the read: a file replaced in between has another stamp
    // by now, so the next read parses afresh.
    if (const FileStamp stamp(status); statted && isSettled(stamp)) {
        parsedFiles().store(path, stamp, result.document);
    }
    return result;
}

std::string requireFilePath() {
    auto path = registryFilePath();
    if (!path) {
        throw WriteError("the registry file's folder is unknown (no home folder)");
    }
    return *path;
}

std::string folderOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// Creates every missing folder of path, private to the user.
void createFolders(const std::string& folder) {
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            throw WriteError("cannot create the folder \"" + part + "\": " + errnoText(errno));
        }
        if (slash == std::string::npos) {
            return;
        }
    }
}

// Replaces the file's content by text: temporary file, fsync, rename.
void replaceFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    FileDescriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        throw WriteError("cannot create \"" + temporary + "\": " + errnoText(errno));
    }
    try {
        if (!platform::writeAll(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0 ||
            !fd.close()) {
            throw WriteError("cannot write \"" + temporary + "\": " + errnoText(errno));
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            throw WriteError("cannot rename \"" + temporary + "\" to \"" + path +
                             "\": " + errnoText(errno));
        }
        parsedFiles().forget();
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename is durable once the folder is on disk too.
    FileDescriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) {
        ::fsync(folder.get());
    }
}

// Runs change on the loaded document under the writers' lock and stores the
// result. change returns false when nothing needs storing.
template <typename Change>
void modify(Change change) {
    const std::string path = requireFilePath();
    createFolders(folderOf(path));
    const std::string lockPath = path + ".lock";
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid()) {
        throw WriteError("cannot open \"" + lockPath + "\": " + errnoText(errno));
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw WriteError("cannot lock \"" + lockPath + "\": " + errnoText(errno));
        }
    }
    LoadedFile file = loadFile(path);
    if (file.state == LoadState::Unusable) {
        throw WriteError("the registry file \"" + path + "\" is not overwritten because " +
                         file.reason);
    }
    if (!change(file.document)) {
        return;
    }
    std::string text;
    try {
        text = file.document.dump(2) + "\n";
    } catch (const json::exception&) {
        throw WriteError("a registry name or value is not UTF-8 text");
    }
    replaceFile(path, text);
}

}  // namespace

std::optional<std::string> registryFilePath() {
    auto config = platform::folders::configHome();
    if (!config) {
        return std::nullopt;
    }
    return *config + "/quolt/registry.json";
}

std::optional<std::string> readString(std::string_view key, std::string_view name) {
    const auto path = registryFilePath();
    if (!path) {
        return std::nullopt;
    }
    LoadedFile file = loadFile(*path);
    if (file.state != LoadState::Loaded) {
        return std::nullopt;
    }
    const auto keyMember = findMember(file.document, key);
    if (keyMember == file.document.end() || !keyMember->is_object()) {
        return std::nullopt;
    }
    const auto value = findMember(*keyMember, name);
    if (value == keyMember->end() || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

namespace {

// The key's object in the document: created when allowed, nullptr when it is
// missing and may not be.
json* keyObject(json& document, std::string_view key, KeyCreation creation) {
    auto keyMember = findMember(document, key);
    if (keyMember == document.end()) {
        if (creation == KeyCreation::ExistingOnly) {
            return nullptr;
        }
        document[std::string(key)] = json::object();
        keyMember = findMember(document, key);
    } else if (!keyMember->is_object()) {
        throw WriteError("the registry key \"" + std::string(key) +
                         "\" is not a JSON object and is left as it is");
    }
    return &*keyMember;
}

bool writeValue(std::string_view key, std::string_view name, json value, KeyCreation creation) {
    bool written = false;
    modify([&](json& document) {
        json* keyMember = keyObject(document, key, creation);
        if (keyMember == nullptr) {
            return false;
        }
        auto member = findMember(*keyMember, name);
        if (member != keyMember->end()) {
            *member = std::move(value);
        } else {
            (*keyMember)[std::string(name)] = std::move(value);
        }
        written = true;
        return true;
    });
    return written;
}

constexpr const char* kBinaryMember = "hex";

// The key's object in the loaded file, or nullptr.
const json* loadedKey(const LoadedFile& file, std::string_view key) {
    if (file.state != LoadState::Loaded) {
        return nullptr;
    }
    auto& document = const_cast<json&>(file.document);
    const auto keyMember = findMember(document, key);
    if (keyMember == document.end() || !keyMember->is_object()) {
        return nullptr;
    }
    return &*keyMember;
}

}  // namespace

bool keyExists(std::string_view key) {
    const auto path = registryFilePath();
    if (!path) {
        return false;
    }
    return loadedKey(loadFile(*path), key) != nullptr;
}

std::optional<std::vector<uint8_t>> readBinary(std::string_view key, std::string_view name) {
    const auto path = registryFilePath();
    if (!path) {
        return std::nullopt;
    }
    const LoadedFile file = loadFile(*path);
    const json* keyMember = loadedKey(file, key);
    if (keyMember == nullptr) {
        return std::nullopt;
    }
    auto& object = const_cast<json&>(*keyMember);
    const auto value = findMember(object, name);
    if (value == object.end() || !value->is_object() || !value->contains(kBinaryMember) ||
        !(*value)[kBinaryMember].is_string()) {
        return std::nullopt;
    }
    const std::string hex = (*value)[kBinaryMember].get<std::string>();
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned byte = 0;
        if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &byte) != 1 ||
            !std::isxdigit(static_cast<unsigned char>(hex[i])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(byte));
    }
    return bytes;
}

bool writeString(std::string_view key, std::string_view name, std::string_view value,
                 KeyCreation creation) {
    return writeValue(key, name, std::string(value), creation);
}

bool writeBinary(std::string_view key, std::string_view name, std::span<const uint8_t> value,
                 KeyCreation creation) {
    std::string hex;
    char pair[3];
    for (const uint8_t byte : value) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        hex += pair;
    }
    return writeValue(key, name, json{{kBinaryMember, hex}}, creation);
}

void deleteValue(std::string_view key, std::string_view name) {
    modify([&](json& document) {
        const auto keyMember = findMember(document, key);
        if (keyMember == document.end() || !keyMember->is_object()) {
            return false;
        }
        const auto member = findMember(*keyMember, name);
        if (member == keyMember->end()) {
            return false;
        }
        keyMember->erase(member);
        if (keyMember->empty()) {
            document.erase(keyMember);
        }
        return true;
    });
}

}  // namespace platform::registry
