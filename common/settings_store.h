#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/basic_exception.h"
#include "common/bytes.h"

// The per-user settings file: key/value lines, enciphered as a whole, shared
// by the signing library and the control panel (two processes, one format).
//
// The file holds the body after the cipher and nothing else. The body is a
// sequence of lines "storage key=value\n" in ascending byte order of the
// storage keys. The storage key is the key, then "@root" when the store has a
// root, then "@host" when it has a host, so the same key holds one value per
// web site.

// The cipher of the settings file: one symmetric operation for both
// directions. Kept behind an interface because the foundation library must
// not depend on the GOST primitives; the signing library supplies the real
// one.
class SettingsFileCipher {
public:
    virtual ~SettingsFileCipher() = default;
    // The output is as long as the input; throws when no key can be made.
    virtual Bytes crypt(const Bytes& data) const = 0;
    // Names the key that crypt would use now: equal names mean equal keys, so
    // a reader may reuse what it deciphered earlier from the same file. None
    // (the default) when the cipher cannot tell; every read then deciphers.
    // The name must not reveal the key.
    virtual std::optional<std::string> keyName() const { return std::nullopt; }
};

// The store's "not found": status 502, "QS-002003".
class ClientPropertyNotSet : public BasicException {
public:
    ClientPropertyNotSet();
};

// The file could not be written: status 501. A full disk (or a used-up
// quota) says so, "QS-008015", as the user can do something about it; any
// other failure is "QS-002002". errorNumber() is the errno of the failure, 0
// when none is known.
class SettingsSaveError : public BasicException {
public:
    explicit SettingsSaveError(int errorNumber);
    int errorNumber() const noexcept { return errorNumber_; }

private:
    int errorNumber_;
};

// Storage key → value text, in byte order of the keys.
using SettingsMap = std::map<std::string, std::string>;

// Bounds on what setProperties may leave in the file, in bytes of the lines
// ("storage key=value" and its LF): one property; all entries of the store's
// host; all entries that belong to any host or root (every line whose
// storage key holds "@").
struct PropertyQuota {
    uint64_t maxPropertyBytes;
    uint64_t maxHostBytes;
    uint64_t maxScopedBytes;
};

class SettingsStore {
public:
    // The largest body the file may hold (read and written), in bytes.
    static constexpr uint64_t kMaxFileSize = 0x6400000;

    // Root and host are lower-cased (ASCII) and trimmed of the bytes
    // 0x01–0x20 at both ends. A root or host holding "=", "@", CR or LF
    // throws InvalidParam: it would change the lines of the file.
    // maxFileSize bounds the body in place of kMaxFileSize (tests reach the
    // bound with a few kilobytes).
    SettingsStore(std::string filePath, std::string_view root, std::string_view host,
                  std::shared_ptr<const SettingsFileCipher> cipher,
                  uint64_t maxFileSize = kMaxFileSize);

    const std::string& filePath() const { return filePath_; }
    const std::string& root() const { return root_; }
    const std::string& host() const { return host_; }
    // The lock file beside the settings file ("<file>.lock"; beside the file
    // a link points to).
    std::string lockFilePath() const;

    std::string storageKey(std::string_view key) const;

    // The entries of the file. Never throws: a missing, unreadable,
    // oversized or undecipherable file reads as empty. The process keeps the
    // last content it deciphered and reuses it while the file keeps its
    // identity and change time and the cipher names the same key.
    SettingsMap load() const;

    // Replaces the file with the entries (atomically: temporary file and
    // rename), removing what killed writers left; the caller holds the file
    // lock. BasicException 501 "QS-002001" when the body would be larger
    // than the store's size limit, 501 "QS-002002" when it cannot be written.
    void save(const SettingsMap& entries) const;

    // The value of key for this store's root and host, falling back to
    // entries stored for another host of the same site (parentDomain) or for
    // the literal host "host"; ClientPropertyNotSet when none.
    std::string find(const SettingsMap& entries, std::string_view key) const;
    // The same, with nothing for a key that is not set.
    std::optional<std::string> lookup(const SettingsMap& entries, std::string_view key) const;

    // The domain under which the hosts of one site share their entries: the
    // site of the origin (siteOf), not the text after the first ".", which
    // would join mybank.co.uk and evil.co.uk.
    static std::string parentDomain(std::string_view host);

    // The stored text of key as it is (no unescaping). Reads without the
    // store lock; the file is only ever replaced whole, so a reader sees the
    // old or the new content.
    std::string get(std::string_view key) const;

    // Stores value, unchanged, under key. A value holding LF throws
    // InvalidParam (it would add a line to the file).
    void set(std::string_view key, std::string_view value) const;

    // One value per requested key, in order; null for a key that is missing
    // or holds no JSON. An element that is not a string throws the JSON
    // library's type error.
    nlohmann::json getProperties(const nlohmann::json& keys) const;

    // Stores each {"key", "value"} element as escaped JSON; plain values are
    // wrapped as {key: value}. All elements are written in one save; an error
    // in any element leaves the file as it was. A value nested deeper than
    // limits::kMaxJsonDepth, or a write that would pass a bound of the quota,
    // throws InvalidParam.
    void setProperties(const nlohmann::json& properties,
                       const std::optional<PropertyQuota>& quota = std::nullopt) const;

    // Reads the property key and, when it holds a non-empty JSON array,
    // replaces it with an empty array, all under one lock. Returns what was
    // read (null when missing or unreadable). Nothing is written when the
    // value is not a non-empty array.
    nlohmann::json takeArrayProperty(std::string_view key) const;

private:
    struct LoadedFile;

    LoadedFile loadFile() const;
    // Runs change on the entries under the store mutex and the file lock and
    // saves them when change returns true. A file that exists but cannot be
    // read or deciphered is never overwritten: 501 "QS-002002".
    template <typename Change>
    void modify(Change change) const;
    nlohmann::json propertyValue(const SettingsMap& entries, const std::string& key) const;
    // InvalidParam when the entries pass a bound of the quota.
    void checkQuota(const SettingsMap& entries, const PropertyQuota& quota) const;

    std::string filePath_;
    std::string root_;
    std::string host_;
    std::shared_ptr<const SettingsFileCipher> cipher_;
    uint64_t maxFileSize_;
};

// Refuses (InvalidParam) a key, root or host holding "=", "@", CR or LF.
void checkSettingsName(std::string_view name);
