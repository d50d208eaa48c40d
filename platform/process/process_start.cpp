#include "platform/process/process_start.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process/spawn_handles.h"

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace detector {
namespace {

constexpr const char* kInheritedSocketsVariable = "NGINX=";

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void reapWhenEnded(pid_t child) {
    // Only this thread waits for this one pid, so no other child's status
    // is taken from whoever else waits for its own.
    std::thread([child] {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

bool startProcess(const std::string& path, const std::vector<std::string>& arguments) {
    SpawnActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) {
        errno = ENOMEM;
        return false;
    }
    const std::string folder = folderOf(path);
    int failed = 0;
    for (int stream = 0; stream < 3; ++stream) {
        failed |= ::posix_spawn_file_actions_addopen(actions.get(), stream, "/dev/null",
                                                     stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    failed |= ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    failed |= ::posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str());
    failed |= ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID);
    if (failed != 0) {
        errno = failed;
        return false;
    }

    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, kInheritedSocketsVariable,
                         std::strlen(kInheritedSocketsVariable)) != 0) {
            envp.push_back(*variable);
        }
    }
    envp.push_back(nullptr);

    pid_t child = 0;
    const int result = ::posix_spawn(&child, path.c_str(), actions.get(), attributes.get(),
                                     argv.data(), envp.data());
    if (result != 0) {
        errno = result;
        return false;
    }
    reapWhenEnded(child);
    return true;
}

}  // namespace detector
