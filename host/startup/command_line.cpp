#include "host/startup/command_line.h"

#include <string_view>

std::optional<HostCommand> checkCommandLine(int argc, const char* const argv[]) {
    if (argc == 1) {
        return HostCommand::kStart;
    }
    if (argc == 2 && std::string_view(argv[1]) == "-u") {
        return HostCommand::kTakeOver;
    }
    if (argc == 3 && std::string_view(argv[1]) == "-s") {
        const std::string_view signal(argv[2]);
        if (signal == "quit") {
            return HostCommand::kQuit;
        }
        if (signal == "reload") {
            return HostCommand::kReload;
        }
    }
    return std::nullopt;
}
