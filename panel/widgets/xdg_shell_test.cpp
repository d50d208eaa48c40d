#include "panel/widgets/xdg_shell.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace xdg_shell_test {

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

// Folders open with the desktop's program for them through "gio open"
// (without a file manager service on the bus), never through xdg-open, which
// would start a web browser where no program shows folders.
TEST_F(XdgShellTest, FoldersOpenThroughTheDesktopsProgramForFolders) {
    const testsupport::ScopedEnvironment noBus{"DBUS_SESSION_BUS_ADDRESS",
                                               "unix:path=/nonexistent/quolt-bus"};
    const std::string entries = folder_.path() + "/applications";
    ::mkdir(entries.c_str(), 0700);
    std::ofstream(entries + "/quolt-test-files.desktop")
        << "[Desktop Entry]\nType=Application\nName=Files\nExec=true %U\n"
           "MimeType=inode/directory;\n";
    std::ofstream(entries + "/mimeapps.list")
        << "[Default Applications]\ninode/directory=quolt-test-files.desktop\n";
    const testsupport::ScopedEnvironment dataDirs{"XDG_DATA_DIRS", folder_.path()};
    const testsupport::ScopedEnvironment dataHome{"XDG_DATA_HOME", folder_.path() + "/none"};
    script("gio", "printf '%s|' \"$@\" > \"" + record() + "\"\n");

    EXPECT_TRUE(xdg::canShowFolders());
    EXPECT_TRUE(xdg::openFolder("/home/user/host folder/tmp"));
    EXPECT_EQ(recorded(), "open|/home/user/host folder/tmp|");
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

// xdg-open with no handler for folders tries one browser after another and
// gives up only after seconds; some desktops' xdg-open stays until the
// program it opened is closed. Only its end tells, whenever it comes.
TEST_F(XdgShellTest, OnlyTheHandlersEndTellsWhetherTheTargetWasOpened) {
    struct Case {
        const char* name;
        const char* script;
        bool opened;
    };
    const Case cases[] = {
        {"fails at once", "exit 3\n", false},
        {"fails after a while", "sleep 1; exit 3\n", false},
        // Stayed with the program it opened until the session ended it.
        {"ended from outside", "kill -TERM $$\n", true},
        {"opens after a while", "sleep 1; exit 0\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script("xdg-open", c.script);
        EXPECT_EQ(xdg::open("/home/user/logs"), c.opened);
    }
}

}  // namespace

}  // namespace xdg_shell_test
