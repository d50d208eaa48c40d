#pragma once

// Helpers for test programs on every floor: a private temporary folder,
// environment variables that are put back as they were, whole text files,
// outside programs run through the shell and processes found by their
// folder. Header-only, over the standard library and the system alone, so
// that the operating-system layer's own tests can use them.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// How long a test waits for an event before it gives up: far above any wait
// a loaded machine can cause, so that only a hang or a lost event reaches it.
inline constexpr auto kSafetyNet = std::chrono::seconds(60);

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
    std::filesystem::path operator/(const std::string& name) const {
        return std::filesystem::path(path_) / name;
    }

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

// The whole content of a file; std::runtime_error when it cannot be opened.
inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes text as the whole file, making its folder first.
inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Single-quotes a path for the shell.
inline std::string shellQuoted(const std::filesystem::path& path) {
    std::string result = "'";
    for (char c : path.string()) {
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return result + "'";
}

struct CommandResult {
    int exitCode = -1;
    std::string output;  // standard output only
};

// Runs command through /bin/sh and collects its standard output.
inline CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, read);
    }
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Asks condition every step until it holds (true) or limit has passed
// (false): for what another process does in its own time.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

// A /proc file of a process that may end while it is read: empty once it
// has ended. A read cut off by the process's end (ESRCH) counts as nothing
// read: the stream's buffer throws for it.
inline std::string readProcessFile(const std::filesystem::path& path) {
    try {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return {};
    }
}

// The processes that run the program of a host folder, whoever started them:
// started by its path, or by its name from within the folder. The host's
// update starts a new control panel that the test did not.
inline std::vector<pid_t> processesOfFolder(const std::filesystem::path& folder,
                                            const std::string& name) {
    namespace fs = std::filesystem;
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string command = readProcessFile(entry.path() / "cmdline");
        std::error_code unreadable;
        if (command.find((folder / name).string()) != std::string::npos ||
            (command.find(name) != std::string::npos &&
             fs::equivalent(entry.path() / "cwd", folder, unreadable))) {
            found.push_back(static_cast<pid_t>(std::atol(entry.path().filename().c_str())));
        }
    }
    return found;
}

inline void killProcessesOfFolder(const std::filesystem::path& folder, const std::string& name) {
    for (const pid_t pid : processesOfFolder(folder, name)) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
        }
    }
}

}  // namespace testsupport
