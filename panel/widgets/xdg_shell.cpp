#include "panel/widgets/xdg_shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/text_utils.h"
#include "common/unique_fd.h"
#include "platform/process/process_start.h"

extern char** environ;

namespace xdg {
namespace {

// Starts argv with stdin from /dev/null and stdout into stdoutFd (/dev/null
// when it is -1). Answers the child's pid, or -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, int stdoutFd) {
    if (argv.empty()) {
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int result = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

bool exitedWithSuccess(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How long a start looks for a quick failure (no handler, a bad path)
// before it leaves the program running on its own.
constexpr auto kQuickAnswer = std::chrono::milliseconds(400);
constexpr auto kLookAgain = std::chrono::milliseconds(10);

}  // namespace

bool start(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv, -1);
    if (pid <= 0) {
        return false;
    }
    const auto giveUp = std::chrono::steady_clock::now() + kQuickAnswer;
    do {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (ended < 0 && errno != EINTR) {
            return false;
        }
        std::this_thread::sleep_for(kLookAgain);
    } while (std::chrono::steady_clock::now() < giveUp);
    detector::reapWhenEnded(pid);
    return true;
}

bool run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv, -1);
    return pid > 0 && exitedWithSuccess(pid);
}

std::string output(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    const UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const pid_t pid = spawn(argv, writeEnd.get());
    // Only the child may hold the write end, so that reading sees its end.
    writeEnd = UniqueFd();
    if (pid <= 0) {
        return {};
    }
    std::string captured;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer);
        if (count > 0) {
            captured.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    return exitedWithSuccess(pid) ? captured : std::string();
}

bool open(const std::string& target) {
    return start({"xdg-open", target});
}

bool email(const std::string& mailtoLink) {
    return start({"xdg-email", mailtoLink});
}

std::string defaultMailClient() {
    return utils::trim(output({"xdg-mime", "query", "default", "x-scheme-handler/mailto"}));
}

}  // namespace xdg
