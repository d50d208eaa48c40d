#include "common/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/file_lock.h"
#include "common/filesys.h"
#include "common/message_catalog.h"
#include "common/site.h"
#include "common/text_escape.h"
#include "common/text_utils.h"
#include "platform/files/file_stamp.h"
#include "platform/files/unique_fd.h"

namespace {

// One mutex for every store of the process: they all work on the same file.
std::mutex storeMutex;

constexpr std::string_view kPropertyKey = "key";
constexpr std::string_view kPropertyValue = "value";
// The literal host part that every host finds.
constexpr std::string_view kAnyHost = "host";

std::string normalised(std::string_view text) {
    return utils::trim(utils::toLower(text));
}

bool isScalar(const nlohmann::json& value) {
    return value.is_null() || value.is_string() || value.is_boolean() || value.is_number();
}

uint64_t lineBytes(const std::string& storedKey, const std::string& value) {
    return storedKey.size() + value.size() + 2;
}

BasicException saveError(const char* code) {
    return BasicException(status::kSettingsStore, libraryMessages.textString(code));
}

bool isFullDisk(int errorNumber) {
    return errorNumber == ENOSPC || errorNumber == EDQUOT;
}

// A body that save could have written: empty, or lines that each hold "="
// and end with LF. Anything else is what a wrong key deciphers to (or a
// damaged file) and must not be taken as the file's content by a writer.
bool isWellFormed(std::string_view body) {
    if (body.empty()) {
        return true;
    }
    if (body.back() != '\n') {
        return false;
    }
    size_t start = 0;
    while (start < body.size()) {
        const size_t end = body.find('\n', start);
        if (body.substr(start, end - start).find('=') == std::string_view::npos) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

using platform::FileStamp;
using platform::isSettled;

// The last content deciphered from each settings file of the process, so
// that reads of an unchanged file skip reading and deciphering it. A settled
// stamp vouches for the content alone. A file written moments ago (every
// call after a page stored a property) has a stamp that may repeat, so its
// bytes are read and compared with those deciphered last.
class DecipheredFileCache {
public:
    struct Content {
        SettingsMap entries;
        bool replaceable = true;
    };

    // The content when the stamp is settled and unchanged.
    std::optional<Content> find(const std::string& path, const FileStamp& stamp,
                                const std::string& keyName) {
        std::lock_guard<std::mutex> guard(mutex_);
        const Entry* entry = entryFor(path, keyName);
        if (entry == nullptr || !entry->stampSettled || !(entry->stamp == stamp)) {
            return std::nullopt;
        }
        return entry->content;
    }

    // The content when the file still holds the bytes it was deciphered from.
    // stamp is the one taken before cipherText was read: once it has settled,
    // it vouches for the content from now on, and later reads skip the file.
    std::optional<Content> findByBytes(const std::string& path, const FileStamp& stamp,
                                       const Bytes& cipherText, const std::string& keyName) {
        std::lock_guard<std::mutex> guard(mutex_);
        Entry* entry = entryFor(path, keyName);
        if (entry == nullptr || !entry->cipherText || *entry->cipherText != cipherText) {
            return std::nullopt;
        }
        if (!entry->stampSettled && isSettled(stamp)) {
            entry->stamp = stamp;
            entry->stampSettled = true;
        }
        return entry->content;
    }

    // stamp is the one taken before cipherText was read: should the file
    // have been replaced in between, it no longer matches.
    void store(const std::string& path, const FileStamp& stamp, const std::string& keyName,
               const Bytes& cipherText, const Content& content) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (files_.size() >= kMaxFiles && !files_.contains(path)) {
            files_.clear();
        }
        Entry entry{stamp, isSettled(stamp), keyName, std::nullopt, content};
        if (cipherText.size() <= kMaxComparedBytes) {
            entry.cipherText = cipherText;
        }
        files_.insert_or_assign(path, std::move(entry));
    }

    void forget(const std::string& path) {
        std::lock_guard<std::mutex> guard(mutex_);
        files_.erase(path);
    }

private:
    // One file in practice; a few when the home folder changes.
    static constexpr size_t kMaxFiles = 8;
    // Larger files are deciphered again until their stamp settles.
    static constexpr size_t kMaxComparedBytes = 256 * 1024;

    struct Entry {
        FileStamp stamp;
        bool stampSettled = false;
        std::string keyName;
        std::optional<Bytes> cipherText;
        Content content;
    };

    Entry* entryFor(const std::string& path, const std::string& keyName) {
        const auto found = files_.find(path);
        if (found == files_.end() || found->second.keyName != keyName) {
            return nullptr;
        }
        return &found->second;
    }

    std::mutex mutex_;
    std::map<std::string, Entry> files_;
};

DecipheredFileCache& decipheredFiles() {
    static DecipheredFileCache cache;
    return cache;
}

std::optional<std::string> cipherKeyName(const SettingsFileCipher& cipher) {
    try {
        return cipher.keyName();
    } catch (...) {
        return std::nullopt;  // crypt will fail the same way and say so
    }
}

// A new settings file is private to its user; an existing one keeps its mode.
void createPrivateFileIfMissing(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    (void)fd;
}

}  // namespace

SettingsSaveError::SettingsSaveError(int errorNumber)
    : BasicException(
          status::kSettingsStore,
          libraryMessages.textString(isFullDisk(errorNumber) ? "QS-008015" : "QS-002002")),
      errorNumber_(errorNumber) {}

ClientPropertyNotSet::ClientPropertyNotSet()
    : BasicException(status::kClientPropertyNotSet, libraryMessages.textString("QS-002003")) {}

void checkSettingsName(std::string_view name) {
    if (name.find_first_of("=@\r\n") != std::string_view::npos) {
        throw InvalidParam();
    }
}

// The outcome of reading the file: its entries, and whether a writer may
// replace it (it is missing, or it deciphered to a well-formed body).
struct SettingsStore::LoadedFile {
    SettingsMap entries;
    bool replaceable = true;
};

SettingsStore::SettingsStore(std::string filePath, std::string_view root, std::string_view host,
                             std::shared_ptr<const SettingsFileCipher> cipher, uint64_t maxFileSize)
    : filePath_(std::move(filePath)),
      root_(normalised(root)),
      host_(normalised(host)),
      cipher_(std::move(cipher)),
      maxFileSize_(maxFileSize) {
    checkSettingsName(root_);
    checkSettingsName(host_);
}

std::string SettingsStore::storageKey(std::string_view key) const {
    std::string result(key);
    if (!root_.empty()) {
        result += '@';
        result += root_;
    }
    if (!host_.empty()) {
        result += '@';
        result += host_;
    }
    return result;
}

SettingsStore::LoadedFile SettingsStore::loadFile() const {
    LoadedFile file;
    struct stat status {};
    const bool statted = ::stat(filePath_.c_str(), &status) == 0;
    if (!statted && errno == ENOENT) {
        return file;
    }
    const std::optional<std::string> keyName = statted ? cipherKeyName(*cipher_) : std::nullopt;
    if (keyName) {
        if (auto cached = decipheredFiles().find(filePath_, FileStamp(status), *keyName)) {
            file.entries = std::move(cached->entries);
            file.replaceable = cached->replaceable;
            return file;
        }
    }
    Bytes cipherText;
    try {
        cipherText = filesys::readFile(filePath_, 0, maxFileSize_);
        if (keyName) {
            if (auto same = decipheredFiles().findByBytes(filePath_, FileStamp(status), cipherText,
                                                          *keyName)) {
                file.entries = std::move(same->entries);
                file.replaceable = same->replaceable;
                return file;
            }
        }
        Bytes body = cipher_->crypt(cipherText);
        const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        file.entries = utils::parseKeyValueLines(text, '=', false);
        file.replaceable = isWellFormed(text);
        utils::wipe(body);
    } catch (...) {
        // Not kept: a read that failed may well succeed next time.
        file.entries.clear();
        file.replaceable = false;
        return file;
    }
    // Stamped before the read: should the file have been replaced in between,
    // the stamp no longer matches and the next read deciphers afresh.
    if (keyName) {
        decipheredFiles().store(filePath_, FileStamp(status), *keyName, cipherText,
                                {file.entries, file.replaceable});
    }
    return file;
}

SettingsMap SettingsStore::load() const {
    return loadFile().entries;
}

void SettingsStore::save(const SettingsMap& entries) const {
    uint64_t size = 0;
    for (const auto& [key, value] : entries) {
        size += key.size() + value.size() + 2;
    }
    if (size > maxFileSize_) {
        throw saveError("QS-002001");
    }
    std::string body;
    body.reserve(size);
    for (const auto& [key, value] : entries) {
        body.append(key).append("=").append(value).append("\n");
    }
    try {
        const Bytes cipherText = cipher_->crypt(Bytes(body.begin(), body.end()));
        utils::wipe(body);
        createPrivateFileIfMissing(filePath_);
        filesys::removeTemporaryLeftovers(filePath_);
        filesys::writePrivateFile(filePath_, cipherText);
        decipheredFiles().forget(filePath_);
    } catch (const filesys::FileIOError& error) {
        utils::wipe(body);
        throw SettingsSaveError(error.errorNumber());
    } catch (...) {
        utils::wipe(body);
        throw SettingsSaveError(0);
    }
}

std::string SettingsStore::lockFilePath() const {
    return lockFileFor(filePath_);
}

std::string SettingsStore::parentDomain(std::string_view host) {
    return siteOf(host);
}

void SettingsStore::checkQuota(const SettingsMap& entries, const PropertyQuota& quota) const {
    uint64_t hostBytes = 0;
    uint64_t scopedBytes = 0;
    const std::string hostSuffix = "@" + host_;
    for (const auto& [storedKey, value] : entries) {
        if (storedKey.find('@') == std::string::npos) {
            continue;
        }
        scopedBytes += lineBytes(storedKey, value);
        if (!host_.empty() && storedKey.ends_with(hostSuffix)) {
            hostBytes += lineBytes(storedKey, value);
        }
    }
    if (hostBytes > quota.maxHostBytes || scopedBytes > quota.maxScopedBytes) {
        throw InvalidParam();
    }
}

std::string SettingsStore::find(const SettingsMap& entries, std::string_view key) const {
    if (std::optional<std::string> value = lookup(entries, key)) {
        return std::move(*value);
    }
    throw ClientPropertyNotSet();
}

std::optional<std::string> SettingsStore::lookup(const SettingsMap& entries,
                                                 std::string_view key) const {
    checkSettingsName(key);
    if (const auto exact = entries.find(storageKey(key)); exact != entries.end()) {
        return exact->second;
    }
    const size_t expectedParts = 1 + (root_.empty() ? 0 : 1) + (host_.empty() ? 0 : 1);
    const std::string storeDomain = host_.empty() ? std::string() : parentDomain(host_);
    for (const auto& [storedKey, value] : entries) {
        const auto parts = utils::split(storedKey, '@', false, false);
        if (parts.size() != expectedParts || parts[0] != key) {
            continue;
        }
        if (!root_.empty() && parts[1] != root_) {
            continue;
        }
        if (host_.empty()) {
            return value;
        }
        const std::string& entryHost = parts[root_.empty() ? 1 : 2];
        if (entryHost == kAnyHost || parentDomain(entryHost) == storeDomain) {
            return value;
        }
    }
    return std::nullopt;
}

std::string SettingsStore::get(std::string_view key) const {
    checkSettingsName(key);
    return find(load(), key);
}

template <typename Change>
void SettingsStore::modify(Change change) const {
    std::lock_guard<std::mutex> guard(storeMutex);
    std::unique_ptr<ExclusiveFileLock> fileLock;
    try {
        fileLock = std::make_unique<ExclusiveFileLock>(lockFilePath());
    } catch (const LockFileError& error) {
        throw SettingsSaveError(error.errorNumber());
    } catch (const std::exception&) {
        throw SettingsSaveError(0);
    }
    LoadedFile file = loadFile();
    if (!file.replaceable) {
        throw saveError("QS-002002");
    }
    if (change(file.entries)) {
        save(file.entries);
    }
}

void SettingsStore::set(std::string_view key, std::string_view value) const {
    checkSettingsName(key);
    if (value.find('\n') != std::string_view::npos) {
        throw InvalidParam();
    }
    modify([&](SettingsMap& entries) {
        entries.insert_or_assign(storageKey(key), std::string(value));
        return true;
    });
}

nlohmann::json SettingsStore::propertyValue(const SettingsMap& entries,
                                            const std::string& key) const {
    try {
        // Most properties asked for are not set; that is no error here.
        const std::optional<std::string> stored = lookup(entries, key);
        if (!stored) {
            return nullptr;
        }
        nlohmann::json value = parseBoundedJson(utils::unescapeString(*stored));
        if (value.is_object()) {
            if (const auto member = value.find(key); member != value.end() && isScalar(*member)) {
                return *member;
            }
        }
        return value;
    } catch (...) {
        return nullptr;
    }
}

nlohmann::json SettingsStore::getProperties(const nlohmann::json& keys) const {
    std::lock_guard<std::mutex> guard(storeMutex);
    const SettingsMap entries = load();
    nlohmann::json result = nlohmann::json::array();
    for (const auto& element : keys) {
        const std::string key = element.get<std::string>();
        checkSettingsName(key);
        result.push_back(propertyValue(entries, key));
    }
    return result;
}

void SettingsStore::setProperties(const nlohmann::json& properties,
                                  const std::optional<PropertyQuota>& quota) const {
    modify([&](SettingsMap& entries) {
        SettingsMap changed = entries;
        for (const auto& element : properties) {
            (void)element.get<nlohmann::json::object_t>();  // the library's type error
            const std::string key = element.value(std::string(kPropertyKey), std::string());
            checkSettingsName(key);
            const auto value = element.find(std::string(kPropertyValue));
            if (value == element.end()) {
                // Nothing to store; dropping the element silently would
                // report a write that did not happen.
                throw InvalidParam();
            }
            // Written as it is read back: nothing that the bounded reader
            // would refuse, nothing the serializer would recurse too deep in.
            if (nestsDeeperThan(*value, limits::kMaxJsonDepth)) {
                throw InvalidParam();
            }
            const nlohmann::json stored =
                isScalar(*value) ? nlohmann::json::object({{key, *value}}) : *value;
            std::string line = utils::escapeString(stored.dump());
            const std::string storedKey = storageKey(key);
            if (quota && lineBytes(storedKey, line) > quota->maxPropertyBytes) {
                throw InvalidParam();
            }
            changed.insert_or_assign(storedKey, std::move(line));
        }
        if (quota) {
            checkQuota(changed, *quota);
        }
        entries = std::move(changed);
        return true;
    });
}

nlohmann::json SettingsStore::takeArrayProperty(std::string_view key) const {
    checkSettingsName(key);
    const std::string name(key);
    const auto isNonEmptyArray = [](const nlohmann::json& value) {
        return value.is_array() && !value.empty();
    };
    // Most calls find nothing queued: look first without taking the locks.
    nlohmann::json taken = propertyValue(load(), name);
    if (!isNonEmptyArray(taken)) {
        return taken;
    }
    modify([&](SettingsMap& entries) {
        taken = propertyValue(entries, name);
        if (!isNonEmptyArray(taken)) {
            return false;
        }
        entries.insert_or_assign(storageKey(key),
                                 utils::escapeString(nlohmann::json::array().dump()));
        return true;
    });
    return taken;
}
