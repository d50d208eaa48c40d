#include "host/update/host_restart.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/basic_exception.h"
#include "common/filesys.h"
#include "common/message_catalog.h"
#include "tests/support/fake_wait_clock.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using updatetest::FakeWaitClock;

class HostRestartTest : public ::testing::Test {
protected:
    void SetUp() override { setCatalogLanguage(kLanguageEnglish); }
    void TearDown() override { setCatalogLanguage(kLanguageRussian); }

    testsupport::TemporaryFolder folder;
    FakeWaitClock clock;
};

TEST_F(HostRestartTest, PidFileIsReadLikeStoul) {
    const struct {
        const char* content;
        uint32_t pid;
        const char* error;  // nullptr: no error
    } cases[] = {
        {"4242\n", 4242, nullptr},
        {"  17abc", 17, nullptr},
        {"", 0, "invalid stoul argument"},
        {"pid 4", 0, "invalid stoul argument"},
        {"99999999999", 0, "stoul argument out of range"},
    };
    for (const auto& c : cases) {
        testsupport::writeFile(folder / "nginx.pid", testsupport::bytesOf(c.content));
        if (c.error == nullptr) {
            EXPECT_EQ(readPidFile(folder.path()), c.pid) << c.content;
            continue;
        }
        try {
            readPidFile(folder.path());
            ADD_FAILURE() << c.content;
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.error) << c.content;
        }
    }
    fs::remove(folder / "nginx.pid");
    EXPECT_THROW(readPidFile(folder.path()), filesys::ReadFileError);
}

TEST_F(HostRestartTest, MissingProgramFailsAfterWaitingForItsFile) {
    try {
        startProgram(folder.path(), "QUOLTSignerHost", {"-u"}, clock);
        ADD_FAILURE() << "started";
    } catch (const BasicException& error) {
        EXPECT_EQ(error.code(), 207);
        EXPECT_EQ(std::string(error.what()), "Error starting QUOLTSignerHost -u");
        EXPECT_EQ(error.details(), std::to_string(ENOENT));
    }
    EXPECT_EQ(clock.elapsed(), std::chrono::seconds(5));
}

TEST_F(HostRestartTest, RestartNeedsThePidFileOfThisProcesssMaster) {
    testsupport::writeFile(folder / "nginx.pid.oldbin", testsupport::bytesOf("1"));
    EXPECT_THROW(restartHost(folder.path(), clock), filesys::FileIOError);
    // A stale ".oldbin" goes first.
    EXPECT_FALSE(fs::exists(folder / "nginx.pid.oldbin"));

    // This test is no worker of the process the file names: nothing is
    // signalled.
    testsupport::writeFile(folder / "nginx.pid", testsupport::bytesOf(std::to_string(::getpid())));
    try {
        restartHost(folder.path(), clock);
        ADD_FAILURE() << "restarted";
    } catch (const BasicException& error) {
        EXPECT_EQ(error.code(), 207);
        EXPECT_EQ(std::string(error.what()), "Server update error");
    }
    EXPECT_EQ(clock.elapsed(), std::chrono::milliseconds(0));
}

// The take-over gives a control panel that is still starting twenty
// seconds; one that runs already costs it only the half second after.
TEST_F(HostRestartTest, TakeOverWaitsNoLongerOnceThePanelRuns) {
    const fs::path panel = folder / kControlPanelProgram;
    testsupport::writeFile(panel, testsupport::bytesOf("#!/bin/sh\nwhile :; do sleep 1; done\n"));
    fs::permissions(panel, fs::perms::owner_all);
    const pid_t panelPid = ::fork();
    if (panelPid == 0) {
        ::execl(panel.c_str(), panel.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(panelPid, 0);
    const bool seen =
        testsupport::eventually([] { return isControlPanelRunning(); }, std::chrono::seconds(60),
                                std::chrono::milliseconds(10));
    if (seen) {
        waitForControlPanel(clock);
    }
    ::kill(panelPid, SIGKILL);
    ::waitpid(panelPid, nullptr, 0);
    ASSERT_TRUE(seen) << "the stand-in panel never showed in the process list";
    EXPECT_EQ(clock.elapsed(), std::chrono::milliseconds(500));
}

TEST_F(HostRestartTest, LeftoversGetTwentySecondsToGoByThemselves) {
    for (const char* name : {"a.dll.0123.old", "nginx.pid.oldbin", "stays.txt"}) {
        testsupport::writeFile(folder / name, testsupport::bytesOf(name));
    }
    fs::create_directories(folder / "sub");
    testsupport::writeFile(folder / "sub" / "deep.old", testsupport::bytesOf("x"));
    // The old master ends after 3 seconds and takes its pid file with it.
    clock.onSleep = [&](std::chrono::milliseconds elapsed) {
        if (elapsed >= std::chrono::seconds(3)) {
            std::error_code ignored;
            fs::remove(folder / "nginx.pid.oldbin", ignored);
        }
    };
    removeLeftoverOldFiles(folder.path(), clock);
    EXPECT_FALSE(fs::exists(folder / "a.dll.0123.old"));
    EXPECT_FALSE(fs::exists(folder / "nginx.pid.oldbin"));
    EXPECT_TRUE(fs::exists(folder / "stays.txt"));
    EXPECT_TRUE(fs::exists(folder / "sub" / "deep.old"));
    // 20 s for the file that stayed, and up to 3 s for the one that went,
    // by listing order.
    EXPECT_GE(clock.elapsed(), std::chrono::seconds(20));
    EXPECT_LE(clock.elapsed(), std::chrono::seconds(23));
}

}  // namespace
