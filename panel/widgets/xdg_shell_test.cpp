#include "panel/widgets/xdg_shell.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace {

// The xdg-utils programs replaced by scripts that write down their arguments,
// so the test sees exactly what the panel asks of the desktop.
class XdgShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"xdg-open", "xdg-email"}) {
            script(name, "printf '%s|' \"$@\" > \"" + record() + "\"\n");
        }
        script("xdg-mime",
               "[ \"$*\" = 'query default x-scheme-handler/mailto' ] || exit 3\n"
               "printf 'spike.desktop\\n'\n");
    }

    void script(const std::string& name, const std::string& body) {
        const std::string path = folder_.path() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    }
    std::string record() const { return folder_.path() + "/record"; }
    std::string recorded() const {
        std::ifstream in(record());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    testsupport::TemporaryFolder folder_;
    testsupport::ScopedEnvironment path_{"PATH", folder_.path() + ":/usr/bin:/bin"};
};

TEST_F(XdgShellTest, OpensFoldersLinksAndMailThroughTheDesktopsPrograms) {
    EXPECT_TRUE(xdg::open("/home/user/host folder/logs"));
    EXPECT_EQ(recorded(), "/home/user/host folder/logs|");
    EXPECT_TRUE(xdg::email("mailto:a@example.com?subject=x&body=y"));
    EXPECT_EQ(recorded(), "mailto:a@example.com?subject=x&body=y|");
    EXPECT_EQ(xdg::defaultMailClient(), "spike.desktop");
}

TEST_F(XdgShellTest, AProgramThatFailsOrIsMissingAnswersFalseOrEmpty) {
    script("xdg-open", "exit 4\n");
    EXPECT_FALSE(xdg::open("/nowhere"));
    script("xdg-mime", "echo partial; exit 1\n");
    EXPECT_EQ(xdg::defaultMailClient(), "");
    EXPECT_FALSE(xdg::run({"quolt-no-such-program"}));
    EXPECT_EQ(xdg::output({"quolt-no-such-program"}), "");
    EXPECT_FALSE(xdg::run({}));
}

// Some desktops' xdg-open stays until the program it opened is closed: the
// caller (the panel's GUI thread) goes on at once, and the handler, once it
// ends, is reaped rather than left a zombie.
TEST_F(XdgShellTest, AHandlerThatStaysOpenNeitherHoldsUpTheCallerNorStaysAZombie) {
    script("xdg-open", "echo $$ > \"" + record() + "\"; exec sleep 30\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(xdg::open("/home/user/logs"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const pid_t handler = std::stoi(recorded());
    ASSERT_EQ(::kill(handler, SIGTERM), 0);
    // Reaped: the pid no longer names a process, not even a zombie.
    EXPECT_TRUE(testsupport::eventually([&] { return ::kill(handler, 0) != 0 && errno == ESRCH; },
                                        std::chrono::seconds(10), std::chrono::milliseconds(20)));
}

}  // namespace
