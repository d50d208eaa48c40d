/*
 * Checks the host's command line, the arguments it builds for nginx and the search for links among
 * the server's working paths. No test here calls run, so none of them hands over to a server: the
 * launcher is judged by the argument vector it returns. The link test works in a scratch host
 * folder that is rebuilt for each case, since each case replaces a part of it with a link.
 */
#include "host/startup/host_launcher.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// Matching is exact in case and count: "-U", "Quit" and a trailing "x" give nullopt, and so does
// one empty argument, which is not the same as none.
TEST(CommandLine, AcceptsExactlyItsOwnLines) {
    const struct {
        std::vector<const char*> arguments;
        std::optional<HostCommand> command;
    } cases[] = {
        {{}, HostCommand::kStart},
        {{"-u"}, HostCommand::kTakeOver},
        {{"-s", "quit"}, HostCommand::kQuit},
        {{"-s", "reload"}, HostCommand::kReload},
        {{"-v"}, std::nullopt},
        {{"-t"}, std::nullopt},
        {{"-U"}, std::nullopt},
        {{"-u", "x"}, std::nullopt},
        {{"-s", "stop"}, std::nullopt},
        {{"-s", "reopen"}, std::nullopt},
        {{"-s", "Quit"}, std::nullopt},
        {{"-s", "quit", "x"}, std::nullopt},
        {{"-s"}, std::nullopt},
        {{"-c", "conf/nginx.conf"}, std::nullopt},
        {{""}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"QUOLTSignerHost"};
        // The program's name comes first, so {"-s", "quit"} arrives with a count of 3. No null
        // pointer ends this array, so the parser must stop at the count.
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(checkCommandLine(static_cast<int>(argv.size()), argv.data()), c.command)
            << argv.size();
    }
}

TEST(HostLauncher, RunsTheServerWithTheHostFolderAsPrefix) {
    const HostLauncher launcher{HostPaths("/opt/Хост")};
    auto arguments = launcher.serverArguments(HostCommand::kQuit);
    EXPECT_EQ(arguments[0], "-p");
    EXPECT_EQ(arguments[1], "/opt/Хост/");
    EXPECT_EQ(arguments[2], "-c");
    EXPECT_EQ(arguments[3], "conf/nginx.conf");
    // The signal has to be the last pair, behind whatever else is passed.
    EXPECT_EQ(std::vector<std::string>(arguments.end() - 2, arguments.end()),
              (std::vector<std::string>{"-s", "quit"}));
    // As root the workers keep the starting account instead of "nobody".
    const bool namesUser = std::find(arguments.begin(), arguments.end(), "-g") != arguments.end();
    // "-g" is expected exactly when the effective user is root, so the test holds under either
    // account.
    EXPECT_EQ(namesUser, ::geteuid() == 0);
    if (::geteuid() == 0) {
        EXPECT_NE(std::find(arguments.begin(), arguments.end(), "user root root;"),
                  arguments.end());
    }
    // With "-s" nginx would signal a running master instead of starting one.
    arguments = launcher.serverArguments(HostCommand::kStart);
    EXPECT_EQ(std::find(arguments.begin(), arguments.end(), "-s"), arguments.end());
}

// What the server and this program write at and in, each in turn a link to
// a folder or file outside: the host does not start on it, and a quit, which
// writes nothing but this program's link to the server, is refused only for
// a link in place of "sbin".
TEST(HostLauncher, ALinkAmongTheServersWorkingPathsIsFound) {
    namespace fs = std::filesystem;
    testsupport::TemporaryFolder folder;
    const fs::path host = folder / "host";
    const fs::path outside = folder / "outside";
    fs::create_directories(outside);
    const struct {
        const char* link;
        bool refusedForQuit;
    } cases[] = {
        {"sbin", true},
        {"logs", false},
        {"tmp", false},
        {"logs/error.log", false},
        {"tmp/client_body", false},
        {"nginx.pid", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // Removing the tree deletes the last case's link but not its target, so "outside" serves
        // every case.
        fs::remove_all(host);
        for (const char* name : {"sbin", "logs", "tmp/client_body", "conf"}) {
            fs::create_directories(host / name);
        }
        testsupport::writeFile(host / "logs" / "error.log", testsupport::bytesOf("ours"));
        // Without a link the search must find nothing, so the next result is due to the link
        // alone.
        EXPECT_EQ(linkedWorkingPath(host.string(), true), std::nullopt);

        fs::remove_all(host / c.link);
        // The link leads to a folder even where a file belongs, as at logs/error.log: what counts
        // is the entry itself, not its target.
        fs::create_symlink(outside, host / c.link);
        EXPECT_EQ(linkedWorkingPath(host.string(), true), (host / c.link).string());
        EXPECT_EQ(linkedWorkingPath(host.string(), false).has_value(), c.refusedForQuit);
    }
}

}  // namespace
