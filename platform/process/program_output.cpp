#include "platform/process/program_output.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/unique_fd.h"
#include "platform/process/spawn_handles.h"

extern char** environ;

namespace detector {

pid_t spawnTool(const std::vector<std::string>& argv, int stdoutFd) {
    if (argv.empty()) {
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    SpawnActions actions;
    if (!actions.ok()) {
        return -1;
    }
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
        ::posix_spawn_file_actions_adddup2(actions.get(), stdoutFd, STDOUT_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int result = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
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

std::string programOutput(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    const UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const pid_t pid = spawnTool(argv, writeEnd.get());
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

}  // namespace detector
