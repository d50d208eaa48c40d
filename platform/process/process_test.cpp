#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process_list.h"
#include "platform/process/process_start.h"
#include "platform/testing/test_support.h"

namespace {

namespace fs = std::filesystem;

// A copy of sleep under a name no other process has, started by the test.
// Each test uses a name of its own: the tests run side by side, and one of
// them kills every process of its name.
class NamedSleeper {
public:
    NamedSleeper(const testsupport::TemporaryFolder& folder, const char* name) {
        const fs::path program = folder / name;
        fs::copy_file("/bin/sleep", program);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(program.c_str(), name, "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until exec the child still carries the test's own name.
        testsupport::eventually([&] { return detector::isProcessRunning(name, true, pid()); },
                                testsupport::kSafetyNet, std::chrono::milliseconds(10));
    }
    ~NamedSleeper() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    uint32_t pid() const { return static_cast<uint32_t>(pid_); }

private:
    pid_t pid_ = -1;
};

TEST(ProcessList, FindsLiveProcessesByNameUserAndIdButNotZombies) {
    constexpr const char* kName = "qs-proc-sleeper";
    testsupport::TemporaryFolder folder;
    NamedSleeper sleeper(folder, kName);
    const auto list = detector::processList();
    const auto self = std::find_if(list.begin(), list.end(), [](const auto& process) {
        return process.pid == static_cast<uint32_t>(::getpid());
    });
    ASSERT_NE(self, list.end());
    EXPECT_EQ(self->parentPid, static_cast<uint32_t>(::getppid()));

    EXPECT_TRUE(detector::isProcessRunning(kName, true, 0));
    EXPECT_TRUE(detector::isProcessRunning(kName, true, sleeper.pid()));
    EXPECT_FALSE(detector::isProcessRunning(kName, true, sleeper.pid() + 100000));
    EXPECT_FALSE(detector::isProcessRunning("qs-proc-sleepe", false, 0));
    EXPECT_TRUE(detector::isProcessOfCurrentUser(sleeper.pid()));
    EXPECT_FALSE(detector::isProcessOfCurrentUser(0));

    // Killed but not yet reaped: a zombie is no running process.
    detector::killProcesses(kName);
    EXPECT_TRUE(testsupport::eventually([&] { return !detector::isProcessRunning(kName, true, 0); },
                                        testsupport::kSafetyNet, std::chrono::milliseconds(10)));
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(sleeper.pid())));
}

// Two installations' programs of one name: each is found by its own file,
// and a replaced file still names its running program.
TEST(ProcessList, ProgramsAreFoundByTheirFileNotByTheirName) {
    testsupport::TemporaryFolder first;
    testsupport::TemporaryFolder second;
    constexpr const char* kName = "qs-proc-twin";
    NamedSleeper mine(first, kName);
    NamedSleeper other(second, kName);
    const fs::path program = first / kName;
    EXPECT_EQ(detector::processesRunning(program.string()), std::vector<uint32_t>{mine.pid()});
    EXPECT_EQ(detector::processExecutable(mine.pid()), fs::canonical(program).string());
    fs::remove(program);
    EXPECT_EQ(detector::processExecutable(mine.pid()), fs::weakly_canonical(program).string());
    EXPECT_EQ(detector::processesRunning(program.string()), std::vector<uint32_t>{mine.pid()});
    EXPECT_TRUE(detector::processesRunning((first / "other-name").string()).empty());
}

TEST(ProcessStart, StartsDetachedInItsFolderWithoutInheritedSocketsOrDescriptors) {
    testsupport::TemporaryFolder folder;
    const fs::path script = folder / "report.sh";
    testsupport::writeText(script,
                           "#!/bin/sh\n"
                           "{ pwd; echo \"args=$*\";\n"
                           "  echo \"nginx=${NGINX-unset}\";\n"
                           "  ls /proc/$$/fd | sort -n | tr '\\n' ' ';\n"
                           "  echo; ps -o sid= -p $$; echo $$;\n"
                           "} > report.tmp && mv report.tmp report\n");
    fs::permissions(script, fs::perms::owner_all);
    // An open descriptor the started program must not see.
    constexpr int kLeaked = 57;
    ASSERT_EQ(::dup2(1, kLeaked), kLeaked);
    testsupport::ScopedEnvironment sockets("NGINX", "7;8;");
    ASSERT_TRUE(detector::startProcess(script.string(), {"-u", "two words"}));
    ::close(kLeaked);
    const fs::path report = folder / "report";
    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(report); }, testsupport::kSafetyNet,
                                        std::chrono::milliseconds(10)));
    std::istringstream lines(testsupport::readText(report));
    std::string cwd, args, nginx, fds, sid, pid;
    std::getline(lines, cwd);
    std::getline(lines, args);
    std::getline(lines, nginx);
    std::getline(lines, fds);
    lines >> sid >> pid;
    EXPECT_EQ(fs::path(cwd), fs::canonical(folder.path()));
    EXPECT_EQ(args, "args=-u two words");
    EXPECT_EQ(nginx, "nginx=unset");
    // The shell keeps descriptors of its own (its script, ls's /proc); the
    // standard three must be there, the caller's must not.
    EXPECT_TRUE(fds.rfind("0 1 2 ", 0) == 0) << fds;
    EXPECT_EQ((" " + fds).find(" " + std::to_string(kLeaked) + " "), std::string::npos) << fds;
    EXPECT_EQ(sid, pid);
}

// The panel starts the host and its "-s quit" again and again: each, once
// it ends, is reaped, not left a zombie for the caller's life.
TEST(ProcessStart, AnEndedProgramIsReapedNotLeftAZombie) {
    testsupport::TemporaryFolder folder;
    const fs::path script = folder / "quick.sh";
    testsupport::writeText(script, "#!/bin/sh\necho $$ > pid.tmp && mv pid.tmp pid\n");
    fs::permissions(script, fs::perms::owner_all);
    ASSERT_TRUE(detector::startProcess(script.string(), {}));
    const fs::path report = folder / "pid";
    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(report); },
                                        std::chrono::seconds(10), std::chrono::milliseconds(10)));
    const pid_t child = std::stoi(testsupport::readText(report));
    // A zombie still answers signal 0; a reaped pid does not.
    EXPECT_TRUE(testsupport::eventually([&] { return ::kill(child, 0) != 0 && errno == ESRCH; },
                                        std::chrono::seconds(10), std::chrono::milliseconds(10)));
}

TEST(ProcessStart, MissingProgramFailsWithItsReason) {
    errno = 0;
    EXPECT_FALSE(detector::startProcess("/nonexistent/program", {}));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
