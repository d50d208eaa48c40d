#include "signer/csp/mespro_password_cache.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/code_pages.h"
#include "common/random.h"
#include "signer/csp/mespro_binding.h"
#include "signer/csp/mespro_paths.h"
#include "signer/records/provider_errors.h"
#include "signer/records/request_site.h"

namespace {

constexpr size_t kMaskSize = 32;

void checkType(PasswordType type) {
    const auto value = static_cast<int32_t>(type);
    if (value < 0 || value > 2) {
        throw std::runtime_error("Неизвестный тип пароля");
    }
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t position = text.find(from); position != std::string::npos;
         position = text.find(from, position)) {
        text.replace(position, from.size(), to);
    }
}

// Runs a callback's body; its exception stays with the thread for the caller.
template <typename Body>
int keepingErrors(Body body) noexcept {
    try {
        return body();
    } catch (...) {
        mespro::keepCallbackError(std::current_exception());
        return -1;
    }
}

}  // namespace

std::shared_ptr<PasswordManager> PasswordManager::instance() {
    static const auto cache = std::make_shared<PasswordManager>();
    return cache;
}

PasswordManager::PasswordManager() {
    const Bytes mask = qs::getRandom(kMaskSize);
    mask_.assign(mask.begin(), mask.end());
}

PasswordManager::Key PasswordManager::keyOf(PasswordType type, const std::string& name) {
    return {currentRequestSite(), static_cast<int32_t>(type), name};
}

void PasswordManager::set(PasswordType type, const std::string& name, const std::string& password) {
    checkType(type);
    std::lock_guard lock(mutex_);
    entries_[keyOf(type, name)] = xorMask(password);
}

std::string PasswordManager::get(PasswordType type, const std::string& name) const {
    checkType(type);
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(keyOf(type, name));
        if (found != entries_.end()) {
            return xorMask(found->second);
        }
    }
    if (type == PasswordType::Pin) {
        throw PinRequired();
    }
    throw PasswordRequired(name);
}

void PasswordManager::erase(PasswordType type, const std::string& name) {
    std::lock_guard lock(mutex_);
    entries_.erase(keyOf(type, name));
}

void PasswordManager::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::string PasswordManager::xorMask(const std::string& text) const {
    std::string result = text;
    for (size_t i = 0; i < result.size(); ++i) {
        result[i] = static_cast<char>(result[i] ^ mask_[i % mask_.size()]);
    }
    return result;
}

namespace mespro {

std::string normalizePath(const std::string& cp1251Path) {
    std::string path = cp1251Path;
    std::replace(path.begin(), path.end(), '\\', '/');
    replaceAll(path, "//", "/");
    if (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    return utils::cp1251ToUtf8(path);
}

int copyCachedPassword(char* buffer, int bufferSize, PasswordType type, const std::string& name) {
    if (buffer == nullptr) {
        return 0;
    }
    std::string password = PasswordManager::instance()->get(type, name);
    if (bufferSize < 0 || password.size() > static_cast<size_t>(bufferSize)) {
        std::fill(password.begin(), password.end(), '\0');
        throw std::length_error("The password does not fit the library's buffer");
    }
    std::memcpy(buffer, password.data(), password.size());
    const auto length = static_cast<int>(password.size());
    std::fill(password.begin(), password.end(), '\0');
    return length;
}

int keysPassword(char* buffer, int bufferSize, const std::string& keyFileName) {
    const std::string name = normalizePath(keyFileName);
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    for (size_t count = parts.size(); count > 0; --count) {
        std::string candidate = parts[0];
        for (size_t i = 1; i < count; ++i) {
            candidate += "/" + parts[i];
        }
        try {
            return copyCachedPassword(buffer, bufferSize, PasswordType::KeyPassword, candidate);
        } catch (const PasswordRequired&) {
            // Not cached for this folder: try the one above.
        }
    }
    throw PasswordRequired(name);
}

int tokenPinCallback(char* buffer, int bufferSize, int, const char* tokenPath) {
    return keepingErrors([&] {
        return copyCachedPassword(buffer, bufferSize, PasswordType::Pin,
                                  tokenSerial(tokenPath != nullptr ? tokenPath : ""));
    });
}

int psePasswordCallback(char* buffer, int bufferSize) {
    return keepingErrors([&] {
        const char* name = api().GetKeyFileNameForPassword();
        return copyCachedPassword(buffer, bufferSize, PasswordType::PsePassword,
                                  normalizePath(name != nullptr ? name : ""));
    });
}

int keysPasswordCallback(char* buffer, int bufferSize) {
    return keepingErrors([&] {
        const char* name = api().GetKeyFileNameForPassword();
        return keysPassword(buffer, bufferSize, name != nullptr ? name : "");
    });
}

}  // namespace mespro
