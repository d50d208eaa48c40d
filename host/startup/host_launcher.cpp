#include "host/startup/host_launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "host/startup/nginx_config.h"
#include "platform/files/own_folder.h"
#include "platform/files/unique_fd.h"
#include "platform/process/process_list.h"
#include "platform/process/spawn_handles.h"

extern char** environ;

namespace {

constexpr const char* kTakeOverDone = "Change pid file is successful";
// nginx hands its listening sockets to a new binary in this variable.
constexpr const char* kInheritedSocketsVariable = "NGINX";

std::optional<pid_t> pidInFile(const std::string& path) {
    std::ifstream in(path);
    long pid = 0;
    if (!(in >> pid) || pid <= 1) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

// Started as root, nginx would hand its workers to "nobody"; the host's
// workers run as the account that started the host, so that the same-user
// test of the dispatcher compares the browser with that account.
std::optional<std::string> workerUserDirective() {
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    const passwd* user = ::getpwuid(::geteuid());
    const group* primary = user != nullptr ? ::getgrgid(user->pw_gid) : nullptr;
    if (user == nullptr || primary == nullptr) {
        return std::nullopt;
    }
    return std::string("user ") + user->pw_name + " " + primary->gr_name + ";";
}

}  // namespace

HostLauncher::HostLauncher(HostPaths paths, std::string serverBinary,
                           std::function<void()> waitForPanel)
    : paths_(std::move(paths)),
      serverBinary_(std::move(serverBinary)),
      waitForPanel_(std::move(waitForPanel)) {}

bool HostLauncher::isServerUpgrade(int argc, const char* const argv[]) const {
    if (std::getenv(kInheritedSocketsVariable) == nullptr || argc < 1) {
        return false;
    }
    const std::vector<std::string> expected = serverArguments(HostCommand::kStart);
    return std::vector<std::string>(argv + 1, argv + argc) == expected;
}

int HostLauncher::run(HostCommand command) {
    if (command != HostCommand::kQuit) {
        if (const auto failure = checkNginxConfig(paths_.hostConfigPath)) {
            logInfo(*failure);
            std::cerr << kHostProgramName << ": " << *failure << '\n';
            return 1;
        }
    }
    if (command == HostCommand::kTakeOver) {
        return takeOver();
    }
    // Signalled to quit, the server writes nothing; every other command
    // starts a server or has one open its logs again.
    if (const auto link = linkedWorkingPath(paths_.hostFolder, command != HostCommand::kQuit)) {
        const std::string failure =
            "\"" + *link + "\" is a link; the host writes only to its own files";
        logInfo(failure);
        std::cerr << kHostProgramName << ": " << failure << '\n';
        return 1;
    }
    if (command == HostCommand::kQuit || command == HostCommand::kReload) {
        return signalServer(command);
    }
    return execServer(command == HostCommand::kUpgrade ? HostCommand::kStart : command);
}

std::vector<std::string> HostLauncher::serverArguments(HostCommand command) const {
    std::vector<std::string> arguments{"-p", paths_.hostFolder + "/", "-c", kConfigRelativePath};
    if (const auto user = workerUserDirective()) {
        arguments.insert(arguments.end(), {"-g", *user});
    }
    if (command == HostCommand::kQuit) {
        arguments.insert(arguments.end(), {"-s", "quit"});
    } else if (command == HostCommand::kReload) {
        arguments.insert(arguments.end(), {"-s", "reload"});
    }
    return arguments;
}

int HostLauncher::takeOver() {
    // After a binary upgrade the previous master's pid file carries ".oldbin".
    const auto pid = pidInFile(paths_.oldPidFile);
    if (!pid) {
        std::cerr << kHostProgramName << ": no previous host in \"" << paths_.oldPidFile << "\"\n";
        return 1;
    }
    if (detector::processName(static_cast<uint32_t>(*pid)) != kHostProgramName) {
        std::cerr << kHostProgramName << ": process " << *pid << " is not a host\n";
        return 1;
    }
    // The old master quits only once the control panel the update started
    // again is back, so the user is never left without both.
    if (waitForPanel_) {
        waitForPanel_();
    }
    logInfo(kTakeOverDone);
    if (::kill(*pid, SIGQUIT) != 0) {
        std::cerr << kHostProgramName << ": kill(" << *pid << ", SIGQUIT) failed ("
                  << std::strerror(errno) << ")\n";
        return 1;
    }
    return 0;
}

std::vector<char*> HostLauncher::serverArgv(std::vector<std::string>& arguments) const {
    std::vector<char*> argv;
    // nginx runs its argv[0] for a binary upgrade: this program, so that the
    // new version's start-up checks run first.
    argv.push_back(const_cast<char*>(paths_.hostProgram.c_str()));
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return argv;
}

int HostLauncher::signalServer(HostCommand command) {
    try {
        ensureServerLink();
    } catch (const std::exception& error) {
        std::cerr << kHostProgramName << ": " << error.what() << '\n';
        return 1;
    }
    // The web server's signaller writes its notices (and its errors, such as
    // a missing "nginx.pid") to standard error: they belong in the host's
    // log, and the user who typed the command reads our line instead.
    UniqueFd log(platform::openInOwnFolder(paths_.errorLog.c_str(),
                                           O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!log.valid()) {
        log = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    }
    SpawnActions actions;
    if (!actions.ok() || !log.valid()) {
        std::cerr << kHostProgramName << ": cannot run the web server: " << std::strerror(errno)
                  << '\n';
        return 1;
    }
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), log.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), log.get(), STDERR_FILENO);
    std::vector<std::string> arguments = serverArguments(command);
    std::vector<char*> argv = serverArgv(arguments);
    pid_t child = -1;
    const int failure = ::posix_spawn(&child, paths_.serverLink.c_str(), actions.get(), nullptr,
                                      argv.data(), environ);
    if (failure != 0) {
        std::cerr << kHostProgramName << ": cannot run \"" << paths_.serverLink
                  << "\": " << std::strerror(failure) << '\n';
        return 1;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const bool quit = command == HostCommand::kQuit;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::cout << (quit ? "The host was told to quit."
                           : "The host was told to reload its configuration.")
                  << '\n';
        return 0;
    }
    if (!pidInFile(paths_.pidFile)) {
        std::cerr << kHostProgramName << ": no host runs from \"" << paths_.hostFolder << "\"\n";
    } else {
        std::cerr << kHostProgramName << ": the host could not be told to "
                  << (quit ? "quit" : "reload") << "; see \"" << paths_.errorLog << "\"\n";
    }
    return 1;
}

int HostLauncher::execServer(HostCommand command) {
    try {
        ensureServerLink();
    } catch (const std::exception& error) {
        std::cerr << kHostProgramName << ": " << error.what() << '\n';
        return 1;
    }
    std::vector<std::string> arguments = serverArguments(command);
    std::vector<char*> argv = serverArgv(arguments);
    ::execv(paths_.serverLink.c_str(), argv.data());
    std::cerr << kHostProgramName << ": cannot run \"" << paths_.serverLink
              << "\": " << std::strerror(errno) << '\n';
    return 1;
}

void HostLauncher::ensureServerLink() const {
    namespace fs = std::filesystem;
    const fs::path link(paths_.serverLink);
    std::error_code error;
    if (fs::is_symlink(link, error) && fs::read_symlink(link, error) == serverBinary_) {
        return;
    }
    fs::create_directories(link.parent_path());
    // Made beside the link and renamed over it, so a second host starting at
    // the same time never finds it missing.
    const fs::path temporary = link.string() + ".new" + std::to_string(::getpid());
    fs::remove(temporary, error);
    fs::create_symlink(serverBinary_, temporary);
    fs::rename(temporary, link);
}

void HostLauncher::logInfo(const std::string& text) const {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = std::string(stamp) + " [info] " + std::to_string(::getpid()) + "#0: ";
    for (char c : text) {
        line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    UniqueFd log(
        platform::openInOwnFolder(paths_.errorLog.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600));
    if (log.valid()) {
        [[maybe_unused]] const ssize_t written = ::write(log.get(), line.data(), line.size());
    }
}
