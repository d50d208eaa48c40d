#include "platform/dialog-channel/dialog_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "platform/folders/user_folders.h"
#include "platform/process/spawn_handles.h"

extern char** environ;

namespace dialogs {

namespace {

// The descriptor on which the program finds its end of the socket pair.
constexpr int kProgramSocket = 3;

[[noreturn]] void fail(const std::string& program, const char* what, int error) {
    throw ProgramNotStarted("the dialog program \"" + program + "\" cannot be started (" + what +
                            ": " + std::strerror(error) + ")");
}

// Through syscall: the C library's declarations of these two lack C linkage
// in the version we build with.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void killByPidfd(int pidfd) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

}  // namespace

std::string ownFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || info.dli_fname == nullptr) {
        return ".";
    }
    const std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string environmentDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "";
}

DialogProcess::DialogProcess(const std::string& program, bool detached) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        fail(program, "socketpair", errno);
    }
    socket_ = UniqueFd(pair[0]);
    // Above the descriptor the program expects, so that the move below is
    // always a real dup2 (which leaves the copy open across exec).
    UniqueFd childEnd(::fcntl(pair[1], F_DUPFD_CLOEXEC, kProgramSocket + 1));
    ::close(pair[1]);
    if (!childEnd.valid()) {
        fail(program, "fcntl", errno);
    }
    SpawnActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), childEnd.get(), kProgramSocket);
    posix_spawn_file_actions_addclosefrom_np(actions.get(), kProgramSocket + 1);
    // A chooser offers its working folder in its sidebar: the program starts
    // in the user's home folder, never in the caller's (the host folder,
    // with its key and programs).
    const std::optional<std::string> home = platform::folders::homeFolder();
    if (home) {
        posix_spawn_file_actions_addchdir_np(actions.get(), home->c_str());
    }
    std::string name = kProgramName;
    std::string detachFlag = "--detached";
    char* argv[] = {name.data(), detached ? detachFlag.data() : nullptr, nullptr};
    const int error = ::posix_spawn(&pid_, program.c_str(), actions.get(), nullptr, argv, environ);
    if (error != 0) {
        pid_ = -1;
        fail(program, "spawn", error);
    }
    pidfd_ = UniqueFd(openPidfd(pid_));
}

bool waitForPeerEnd(int socket, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char discarded[256];
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        pollfd entry{socket, POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;
        }
        if (ready == 0) {
            return false;
        }
        const ssize_t read = ::read(socket, discarded, sizeof discarded);
        if (read == 0 || (read < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}

DialogProcess::~DialogProcess() {
    finish(2000);
}

void DialogProcess::finish(int timeoutMs) {
    socket_.close();
    if (pid_ < 0) {
        return;
    }
    if (pidfd_.valid()) {
        pollfd entry{pidfd_.get(), POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) == 0) {
            killByPidfd(pidfd_.get());
        }
        siginfo_t info{};
        // Fails with ECHILD when a SIGCHLD handler of the process reaped it.
        ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
        pidfd_.close();
    } else {
        ::waitpid(pid_, nullptr, WNOHANG);
    }
    pid_ = -1;
}

}  // namespace dialogs
