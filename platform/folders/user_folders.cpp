#include "platform/folders/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform::folders {
namespace {

// An environment value that is set and not empty.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// The home folder of the process's account; getpwuid_r is the thread-safe form.
std::optional<std::string> accountHome() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1U << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            return std::nullopt;
        }
        const char* value = found->pw_dir;
        if (value == nullptr || *value == '\0') {
            return std::nullopt;
        }
        return std::string(value);
    }
}

// The base-directory rules ignore a relative path in the variable.
std::optional<std::string> baseDirectory(const char* variable, const char* underHome) {
    if (auto value = environmentValue(variable); value && value->front() == '/') {
        return value;
    }
    auto home = homeFolder();
    if (!home) {
        return std::nullopt;
    }
    return *home + underHome;
}

}  // namespace

std::optional<std::string> homeFolder() {
    if (auto home = environmentValue("HOME")) {
        return home;
    }
    return accountHome();
}

std::optional<std::string> dataHome() {
    return baseDirectory("XDG_DATA_HOME", "/.local/share");
}

std::optional<std::string> configHome() {
    return baseDirectory("XDG_CONFIG_HOME", "/.config");
}

}  // namespace platform::folders
