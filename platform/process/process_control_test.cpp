#include "platform/process/process_control.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/test_support.h"

namespace {

pid_t startSleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

TEST(ProcessControl, ChildAliveUptimeAndKill) {
    const auto self = static_cast<uint32_t>(::getpid());
    const pid_t child = startSleeper();
    ASSERT_GT(child, 0);
    const auto pid = static_cast<uint32_t>(child);

    EXPECT_EQ(detector::childProcessId(self), pid);
    EXPECT_EQ(detector::childProcessId(pid), 0u);
    EXPECT_TRUE(detector::isProcessAlive(pid));
    EXPECT_TRUE(detector::isProcessAlive(1));  // another user's process
    EXPECT_LT(detector::processUptime(pid), 5u);
    EXPECT_GT(detector::processUptime(1), 0u);

    detector::killProcess(pid);
    // Until it is reaped the child is a zombie: ended, not alive.
    EXPECT_TRUE(testsupport::eventually([&] { return !detector::isProcessAlive(pid); },
                                        testsupport::kSafetyNet, std::chrono::milliseconds(10)));
    EXPECT_EQ(detector::processUptime(pid), 0u);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(detector::processUptime(pid), 0u);
}

TEST(ProcessControl, IdsThatNameGroupsOrNothingAreRefused) {
    EXPECT_FALSE(detector::isProcessAlive(0));
    EXPECT_EQ(detector::processUptime(0), 0u);
    EXPECT_EQ(detector::childProcessId(0), 0u);
    // 0 and 0xFFFFFFFF (-1) would hit this process's group and every process.
    detector::killProcess(0);
    detector::killProcess(0xFFFFFFFFu);
    detector::killProcess(1);
    SUCCEED();
}

}  // namespace
