#pragma once

// Test helpers: a private temporary folder and environment variables that are
// put back as they were. Header-only, for test programs.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
class TemporaryFolder {
public:
    TemporaryFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quolt-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + pattern);
        }
        path_ = pattern;
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or, with no value, unsets) one environment variable and restores the
// earlier state when the object goes.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = old;
        }
        apply(value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() { apply(old_); }

private:
    void apply(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> old_;
};

// A home of its own for one test: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME all
// point into a temporary folder (or are unset, for the fallbacks).
class ScopedHome {
public:
    ScopedHome()
        : home_("HOME", folder_.path()),
          config_("XDG_CONFIG_HOME", std::nullopt),
          data_("XDG_DATA_HOME", std::nullopt) {}

    const TemporaryFolder& folder() const { return folder_; }
    std::string home() const { return folder_.path(); }

private:
    TemporaryFolder folder_;
    ScopedEnvironment home_;
    ScopedEnvironment config_;
    ScopedEnvironment data_;
};

}  // namespace testsupport
