#include "host/update/host_restart.h"

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/basic_exception.h"
#include "common/filesys.h"
#include "common/message_catalog.h"
#include "common/shared_codes.h"
#include "platform/files/unique_fd.h"
#include "platform/process/process_list.h"
#include "platform/process/process_start.h"

namespace {

constexpr long long kProgramFileWaitSeconds = 5;
constexpr long long kNewMasterWaitSeconds = 30;
constexpr long long kControlPanelWaitSeconds = 20;
constexpr long long kLeftoverWaitSeconds = 20;
constexpr std::chrono::milliseconds kAfterControlPanel{500};
constexpr const char* kTakeOverArgument = "-u";
constexpr const char* kOldMarker = ".old";

uint32_t parentOf(uint32_t pid) {
    for (const auto& process : detector::processList()) {
        if (process.pid == pid) {
            return process.parentPid;
        }
    }
    return 0;
}

// Tells when something renames a file to "nginx.pid" in the host folder.
class PidFileWatch {
public:
    explicit PidFileWatch(const std::string& folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_.valid()) {
            ::inotify_add_watch(fd_.get(), folder.c_str(), IN_MOVED_TO);
        }
    }

    bool pidFileRenamedBack() {
        alignas(inotify_event) char buffer[4096];
        bool seen = false;
        ssize_t length = 0;
        while (fd_.valid() && (length = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->len > 0 && std::strcmp(event->name, kPidFileName) == 0) {
                    seen = true;
                }
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return seen;
    }

private:
    UniqueFd fd_;
};

[[noreturn]] void throwStartError(const std::string& name,
                                  const std::vector<std::string>& arguments, int error) {
    std::string commandLine = name;
    for (const std::string& argument : arguments) {
        commandLine += " " + argument;
    }
    throw BasicException(status::kHostOperationFailed,
                         libraryMessages.formatText("QS-010010", commandLine),
                         std::to_string(error));
}

}  // namespace

bool isHostMaster(uint32_t pid) {
    return pid > 1 && detector::processName(pid) == kHostProgramName &&
           detector::isProcessOfCurrentUser(pid);
}

void startProgram(const std::string& hostFolder, const std::string& name,
                  const std::vector<std::string>& arguments, WaitClock& clock) {
    const std::string path = filesys::joinPath(hostFolder, name);
    if (!name.empty()) {
        waitForFile(path, kProgramFileWaitSeconds, clock);
    }
    if (!detector::startProcess(path, arguments)) {
        throwStartError(name, arguments, errno);
    }
}

void startControlPanel(const std::string& hostFolder, const std::vector<std::string>& arguments,
                       WaitClock& clock) {
    startProgram(hostFolder, kControlPanelProgram, arguments, clock);
}

namespace {

constexpr long long kQuitRequestSeconds = 5;
constexpr long long kTerminateSeconds = 5;
constexpr long long kKillSeconds = 10;
constexpr const char* kQuitArgument = "--quit";

// The panels of the folder still running; all of them when the list cannot
// be read, so that the wait goes on.
std::vector<uint32_t> panelsOf(const std::string& hostFolder,
                               const std::vector<uint32_t>& previous) {
    try {
        return detector::processesRunning(filesys::joinPath(hostFolder, kControlPanelProgram));
    } catch (const std::exception&) {
        return previous;
    }
}

}  // namespace

void stopControlPanel(const std::string& hostFolder, WaitClock& clock) {
    std::vector<uint32_t> running = panelsOf(hostFolder, {});
    if (running.empty()) {
        return;
    }
    const auto gone = [&] {
        running = panelsOf(hostFolder, running);
        return running.empty();
    };
    try {
        startControlPanel(hostFolder, {kQuitArgument}, clock);
    } catch (const std::exception&) {
        // The panel cannot be asked; the signals below still end it.
    }
    if (waitFor(kQuitRequestSeconds, gone, clock)) {
        return;
    }
    for (const uint32_t pid : running) {
        ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
    if (waitFor(kTerminateSeconds, gone, clock)) {
        return;
    }
    // The panels of this folder alone: another installation's go on.
    detector::killProcesses(kControlPanelProgram, [&running](const detector::ProcessEntry& panel) {
        return std::find(running.begin(), running.end(), panel.pid) != running.end();
    });
    if (waitFor(kKillSeconds, gone, clock)) {
        return;
    }
    throw BasicException(status::kHostOperationFailed, libraryMessages.text("QS-010001"));
}

bool isControlPanelRunning() {
    try {
        return detector::isProcessRunning(kControlPanelProgram, true);
    } catch (...) {
        return false;
    }
}

void waitForControlPanel(WaitClock& clock) {
    try {
        waitFor(kControlPanelWaitSeconds, isControlPanelRunning, clock);
    } catch (...) {
    }
    clock.sleepFor(kAfterControlPanel);
}

void restartHost(const std::string& hostFolder, WaitClock& clock) {
    const std::string oldPidFile = filesys::joinPath(hostFolder, kOldPidFileName);
    filesys::deleteFile(oldPidFile);

    const std::string pidFile = filesys::joinPath(hostFolder, kPidFileName);
    uint32_t master = 0;
    try {
        master = readPidFile(hostFolder);
    } catch (const std::exception&) {
        throw filesys::FileIOError(pidFile, "QS-0012", false);
    }
    // Only the master this worker belongs to may be upgraded: a pid file
    // naming anything else (a stale file, another host) must not be signalled.
    if (static_cast<uint32_t>(::getppid()) != master || !isHostMaster(master)) {
        throw BasicException(status::kHostOperationFailed, libraryMessages.text("QS-010005"));
    }
    // A new binary that refuses to start ends within milliseconds, and the
    // old master renames "nginx.pid.oldbin" back to "nginx.pid": too fast to
    // poll for, so the folder is watched for that rename.
    PidFileWatch watch(hostFolder);
    if (::kill(static_cast<pid_t>(master), SIGUSR2) != 0) {
        throwStartError(kHostProgramName, {}, errno);
    }
    bool refused = false;
    bool started = false;
    waitFor(
        kNewMasterWaitSeconds,
        [&] {
            refused = refused || watch.pidFileRenamedBack();
            try {
                const uint32_t pid = readPidFile(hostFolder);
                started = pid != master && isHostMaster(pid) && parentOf(pid) == master;
            } catch (const std::exception&) {
                started = false;
            }
            return started || refused;
        },
        clock);
    if (!started) {
        throwStartError(kHostProgramName, {}, refused ? ECHILD : ETIMEDOUT);
    }
    startProgram(hostFolder, kHostProgramName, {kTakeOverArgument}, clock);
}

void removeLeftoverOldFiles(const std::string& folder, WaitClock& clock) {
    try {
        for (const std::string& name : filesys::listFolder(folder, true, false, false)) {
            if (name.find(kOldMarker) == std::string::npos) {
                continue;
            }
            if (!waitForFileGone(name, folder, kLeftoverWaitSeconds, clock)) {
                filesys::deleteFile(filesys::joinPath(folder, name));
            }
        }
    } catch (...) {
    }
}

void removeLeftoverOldFilesInBackground(const std::string& folder) {
    try {
        std::thread([folder] { removeLeftoverOldFiles(folder); }).detach();
    } catch (...) {
    }
}
