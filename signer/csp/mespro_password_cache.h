#pragma once

// The PINs and passwords the MESSAGE-PRO library asks for through its
// callbacks, in the middle of its calls. The container caches every PIN and
// password it is given here; the callbacks only copy a cached value into the
// library's buffer and never prompt. Values are kept XOR-masked for the
// life of the process and filed under the site of the request that gave
// them: a secret a page of one site entered never serves another site.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

enum class PasswordType : int32_t { Pin = 0, PsePassword = 1, KeyPassword = 2 };

class PasswordManager {
public:
    // The process's one cache, made on first use with a fresh mask.
    static std::shared_ptr<PasswordManager> instance();

    PasswordManager();
    PasswordManager(const PasswordManager&) = delete;
    PasswordManager& operator=(const PasswordManager&) = delete;

    // Types other than the three: std::runtime_error "Неизвестный тип пароля".
    void set(PasswordType type, const std::string& name, const std::string& password);
    // PinRequired for a missing PIN, PasswordRequired (with the name) for a
    // missing PSE or key password.
    std::string get(PasswordType type, const std::string& name) const;
    void erase(PasswordType type, const std::string& name);
    // Every entry of every site.
    void clear();

    // The same call masks and unmasks.
    std::string xorMask(const std::string& text) const;

private:
    using Key = std::tuple<std::string, int32_t, std::string>;  // site, type, name
    static Key keyOf(PasswordType type, const std::string& name);

    mutable std::mutex mutex_;
    std::string mask_;
    std::map<Key, std::string> entries_;
};

namespace mespro {

// The cache name of a PSE or key-file path: single forward slashes, no
// trailing one, in UTF-8.
std::string normalizePath(const std::string& cp1251Path);

// Copies the cached password into buffer and answers its length; with a
// null buffer answers 0 and looks nothing up. A password longer than
// bufferSize is refused (std::length_error) and nothing is copied.
int copyCachedPassword(char* buffer, int bufferSize, PasswordType type, const std::string& name);

// The callbacks given to the library. They never throw: a failure is kept
// for the caller (keepCallbackError) and answered with -1.
int tokenPinCallback(char* buffer, int bufferSize, int reserved, const char* tokenPath);
int psePasswordCallback(char* buffer, int bufferSize);
int keysPasswordCallback(char* buffer, int bufferSize);

// The keys callback's walk, throwing: the key file's own entry, then each
// folder above it up to the first component.
int keysPassword(char* buffer, int bufferSize, const std::string& keyFileName);

}  // namespace mespro
