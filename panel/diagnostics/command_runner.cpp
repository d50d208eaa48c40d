#include "panel/diagnostics/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "platform/files/unique_fd.h"
#include "platform/process/spawn_handles.h"

extern char** environ;

namespace diagnostics {
namespace {

using Clock = std::chrono::steady_clock;

// After the program was ended, a descendant that left its process group may
// still hold the pipe: reading stops after this long.
constexpr auto kDrainAfterEnd = std::chrono::milliseconds(500);

// Reads what is there until end of file or the deadline; true at end of file.
bool readUntil(int fd, Clock::time_point deadline, std::string& output) {
    std::array<char, 4096> chunk{};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return ready < 0;  // a failing poll ends reading like end of file
        }
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            return true;
        }
        output.append(chunk.data(), static_cast<size_t>(got));
    }
}

}  // namespace

std::optional<std::string> runCommand(const std::vector<std::string>& arguments, int limitSeconds) {
    if (arguments.empty()) {
        return std::nullopt;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    SpawnActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) {
        return std::nullopt;
    }
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    // A process group of its own, so that the limit ends what the program
    // started too.
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(attributes.get(), 0);

    std::vector<char*> argv;
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
    writeEnd.close();
    if (spawned != 0) {
        return std::nullopt;
    }

    std::string output;
    const auto limit = Clock::now() + std::chrono::seconds(limitSeconds > 0 ? limitSeconds : 0);
    bool endedInTime = readUntil(readEnd.get(), limit, output);
    int status = 0;
    // A program may close its output and go on running: it gets what is left
    // of the limit to end.
    while (endedInTime && ::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= limit) {
            endedInTime = false;
            break;
        }
        ::usleep(10'000);
    }
    if (!endedInTime) {
        ::kill(-pid, SIGKILL);
        readUntil(readEnd.get(), Clock::now() + kDrainAfterEnd, output);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!endedInTime && output.empty()) {
        return std::nullopt;
    }
    return output;
}

}  // namespace diagnostics
