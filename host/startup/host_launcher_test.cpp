#include "host/startup/host_launcher.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace {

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
    EXPECT_EQ(std::vector<std::string>(arguments.end() - 2, arguments.end()),
              (std::vector<std::string>{"-s", "quit"}));
    // As root the workers keep the starting account instead of "nobody".
    const bool namesUser = std::find(arguments.begin(), arguments.end(), "-g") != arguments.end();
    EXPECT_EQ(namesUser, ::geteuid() == 0);
    if (::geteuid() == 0) {
        EXPECT_NE(std::find(arguments.begin(), arguments.end(), "user root root;"),
                  arguments.end());
    }
    arguments = launcher.serverArguments(HostCommand::kStart);
    EXPECT_EQ(std::find(arguments.begin(), arguments.end(), "-s"), arguments.end());
}

}  // namespace
