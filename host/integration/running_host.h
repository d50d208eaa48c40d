#pragma once

// A host of its own for one test: a host folder (with a Cyrillic name, as a
// user's profile may have) staged from the build, a free four-digit port,
// QUOLTSignerHost started in its own process group and stopped again.

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry/registry_file.h"
#include "tests/support/full_disk.h"
#include "tests/support/host_folder_probe.h"
#include "tests/support/sanitizer_preload.h"
#include "tests/support/test_support.h"

namespace hosttest {

namespace fs = std::filesystem;
using testsupport::shellQuoted;

inline bool portIsFree(int port) {
    const std::string probe = "ss -Htln 'sport = :" + std::to_string(port) + "' | grep -q .";
    return std::system(probe.c_str()) != 0;
}

inline int freeFourDigitPort() {
    std::random_device seed;
    std::mt19937 engine(seed());
    std::uniform_int_distribution<int> ports(2000, 9999);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = ports(engine);
        if (portIsFree(port)) {
            return port;
        }
    }
    throw std::runtime_error("no free port");
}

struct CommandOutcome {
    int exitCode = -1;
    std::string output;  // standard output and standard error
};

class RunningHost {
public:
    // library: the signing library to stage (the build's own by default).
    explicit RunningHost(std::string library = QUOLT_BUILD_DIR "/signer/libQUOLTSigner.so")
        : library_(std::move(library)),
          home_("HOME", (root_ / "home").string()),
          config_("XDG_CONFIG_HOME", (root_ / "config").string()),
          data_("XDG_DATA_HOME", std::nullopt),
          hostFolder_(root_ / "Хост QUOLT") {
        fs::create_directories(root_ / "home");
        platform::registry::writeString("Software\\QUOLT\\QUOLT Signer Host", "Path",
                                        hostFolder_.string());
        // A test before this one in the process (one that logged, say) has
        // made the process keep the host folder of its own home.
        testsupport::HostFolderProbe::forget();
    }
    RunningHost(const RunningHost&) = delete;
    RunningHost& operator=(const RunningHost&) = delete;
    ~RunningHost() {
        stop();
        expectNoSanitizerReport();
        testsupport::HostFolderProbe::forget();
    }

    // Stages and starts; a port taken meanwhile by someone else is replaced.
    void start() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = freeFourDigitPort();
            stage();
            pid_ = spawn({}, std::nullopt, smallTemporaryDisk_);
            if (waitUntilServing()) {
                return;
            }
            stop();
        }
        throw std::runtime_error("the host did not start: " + readText(outputFile()));
    }

    // The host folder's "tmp", where the server keeps request bodies, is a
    // file system of bytes of the host's own (skip the test first where
    // testsupport::smallDiskPossible says none can be made).
    void setSmallTemporaryDisk(size_t bytes) { smallTemporaryDisk_ = bytes; }
    fs::path temporaryFolder() const { return hostFolder_ / "tmp"; }
    // The free bytes of "tmp" as the serving host sees it.
    std::optional<uint64_t> temporaryFreeBytes() {
        const pid_t master = currentMaster();
        if (master <= 0) {
            return std::nullopt;
        }
        const std::string seen =
            "/proc/" + std::to_string(master) + "/root" + temporaryFolder().string();
        struct statvfs facts {};
        if (::statvfs(seen.c_str(), &facts) != 0) {
            return std::nullopt;
        }
        return uint64_t{facts.f_bavail} * facts.f_frsize;
    }

    // The folder the host program is started from; its own by default.
    void setStartFolder(fs::path folder) { startFolder_ = std::move(folder); }

    // Stages the host folder, on a free port unless one was chosen.
    void stage() {
        if (port_ == 0) {
            port_ = freeFourDigitPort();
        }
        const std::string command = "SIGNER_LIBRARY=" + shellQuoted(library_) + " bash " +
                                    shellQuoted(QUOLT_STAGE_SCRIPT) + " " +
                                    shellQuoted(QUOLT_BUILD_DIR) + " " + shellQuoted(hostFolder_) +
                                    " " + std::to_string(port_) + " 2>&1";
        const auto result = testsupport::runCommand(command);
        if (result.exitCode != 0) {
            throw std::runtime_error("stage-host.sh failed: " + result.output);
        }
    }

    // Runs QUOLTSignerHost with arguments to its end (at most 20 s).
    CommandOutcome runHost(const std::vector<std::string>& arguments) const {
        const pid_t pid = spawn(arguments, root_ / "command.out");
        CommandOutcome outcome;
        outcome.exitCode = waitFor(pid, std::chrono::seconds(20));
        outcome.output = readText(root_ / "command.out");
        return outcome;
    }

    // Tells the host to quit and waits for its master to end; kills the
    // master and its workers if it lingers.
    void stop() {
        if (pid_ <= 0 && master_ <= 0) {
            return;
        }
        const pid_t master = currentMaster();
        if (master > 0) {
            runHost({"-s", "quit"});
            if (!waitForMasterGone(master, std::chrono::seconds(10))) {
                killWithWorkers(master);
                waitForMasterGone(master, std::chrono::seconds(5));
            }
        }
        if (pid_ > 0) {
            if (waitFor(pid_, std::chrono::seconds(5)) == kStillRunning) {
                ::kill(-pid_, SIGKILL);
                waitFor(pid_, std::chrono::seconds(5));
            }
        }
        pid_ = -1;
        master_ = -1;
    }

    // The master serves: the one "nginx.pid" names, or the last one seen.
    bool running() {
        const pid_t master = currentMaster();
        return master > 0 && isHostProcess(master);
    }

    // Waits for the host to end by itself: a start that fails ends the
    // program that was started, with its exit code; a master that ends
    // gives 0.
    int waitForExit(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (pid_ > 0) {
            const int code = waitFor(pid_, limit);
            if (code == kStillRunning) {
                return code;
            }
            pid_ = -1;
            if (code != 0) {
                return code;
            }
        }
        const pid_t master = currentMaster();
        if (master <= 0) {
            return 0;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!waitForMasterGone(master, std::max(left, std::chrono::milliseconds(0)))) {
            return kStillRunning;
        }
        master_ = -1;
        return 0;
    }

    // The serving master's process id; after an update it is a new one.
    pid_t currentMaster() {
        const fs::path pidFile = hostFolder_ / "nginx.pid";
        const std::string text = testsupport::readProcessFile(pidFile);
        const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
        if (pid > 1 && isHostProcess(pid)) {
            master_ = pid;
        }
        return master_;
    }

    static bool isHostProcess(pid_t pid) {
        std::string name = testsupport::readProcessFile("/proc/" + std::to_string(pid) + "/comm");
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        return name == "QUOLTSignerHost" && !isZombie(pid);
    }

    // The processes whose parent is master: its workers.
    static std::vector<pid_t> childrenOf(pid_t master) {
        std::vector<pid_t> children;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;  // not a process ("/proc/net/stat" is a folder)
            }
            const std::string stat = testsupport::readProcessFile(entry.path() / "stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            std::istringstream fields(stat.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            if (fields >> state >> parent && parent == master && state != 'Z') {
                children.push_back(static_cast<pid_t>(std::atol(entry.path().filename().c_str())));
            }
        }
        return children;
    }

    // Waits until none of these processes lives: the old workers of a reload,
    // which may still take a connection while they close.
    static bool waitForGone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (const pid_t pid : pids) {
            while (::kill(pid, 0) == 0 && !isZombie(pid)) {
                if (std::chrono::steady_clock::now() > deadline) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return true;
    }

    // Starts the host in the background without waiting for it to serve.
    void spawnHost() { pid_ = spawn({}); }

    std::string url(const std::string& path = "/") const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }
    const fs::path& hostFolder() const { return hostFolder_; }
    fs::path root() const { return root_.path(); }
    fs::path outputFile() const { return root_ / "host.out"; }
    std::string errorLog() const { return readText(hostFolder_ / "logs" / "error.log"); }

    static std::string readText(const fs::path& path) {
        if (!fs::exists(path)) {
            return {};
        }
        const Bytes data = testsupport::readFile(path);
        return std::string(data.begin(), data.end());
    }

    static constexpr int kStillRunning = -2;

private:
    pid_t spawn(const std::vector<std::string>& arguments,
                std::optional<fs::path> output = std::nullopt, size_t smallDisk = 0) const {
        const fs::path program = hostFolder_ / "QUOLTSignerHost";
        const fs::path temporary = temporaryFolder();
        const std::string diskOptions = testsupport::smallDiskOptions(smallDisk);
        if (smallDisk > 0) {
            fs::create_directories(temporary);
        }
        const std::string outputPath = (output ? *output : outputFile()).string();
        std::vector<std::string> environment = hostEnvironment();
        std::vector<char*> envp;
        for (std::string& variable : environment) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid == 0) {
            ::setpgid(0, 0);
            const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (::chdir(startFolder_ ? startFolder_->c_str() : hostFolder_.c_str()) != 0) {
                ::_exit(127);
            }
            if (smallDisk > 0 &&
                !testsupport::mountSmallDisk(temporary.c_str(), diskOptions.c_str())) {
                ::_exit(testsupport::kNoFullDisk);
            }
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& argument : arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    // The test's environment, with what the sanitizer build's host needs.
    std::vector<std::string> hostEnvironment() const {
        return testsupport::environmentForHost(root_.path());
    }

    void expectNoSanitizerReport() const { testsupport::expectNoHostSanitizerReport(root_.path()); }

    static int waitFor(pid_t pid, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (done < 0) {
                return -1;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return kStillRunning;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool waitUntilServing() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            // The program started exits once nginx runs in the background;
            // anything but 0 is a failed start.
            int status = 0;
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    return false;
                }
            }
            const std::string probe = "curl -sk --max-time 2 -o /dev/null " + url("/");
            if (std::system(probe.c_str()) == 0 && currentMaster() > 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static bool isZombie(pid_t pid) {
        const std::string stat =
            testsupport::readProcessFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
    }

    static bool waitForMasterGone(pid_t master, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (isHostProcess(master)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    static void killWithWorkers(pid_t master) {
        for (const pid_t worker : childrenOf(master)) {
            ::kill(worker, SIGKILL);
        }
        ::kill(master, SIGKILL);
    }

    testsupport::TemporaryFolder root_;
    std::string library_;
    testsupport::ScopedEnvironment home_;
    testsupport::ScopedEnvironment config_;
    testsupport::ScopedEnvironment data_;
    fs::path hostFolder_;
    std::optional<fs::path> startFolder_;
    size_t smallTemporaryDisk_ = 0;
    int port_ = 0;
    pid_t pid_ = -1;     // the QUOLTSignerHost started, until it has ended
    pid_t master_ = -1;  // the last master seen in "nginx.pid"
};

}  // namespace hosttest
