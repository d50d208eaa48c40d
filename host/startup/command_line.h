#pragma once

#include <optional>

// What a run of QUOLTSignerHost was asked to do.
enum class HostCommand {
    kStart,     // no arguments: check the configuration, then serve
    kTakeOver,  // "-u": check the configuration, then make the previous host quit
    kQuit,      // "-s quit": tell the running host to quit (no check)
    kReload,    // "-s reload": check the configuration, then tell the host to reload it
    // nginx's binary upgrade running this program again with the server's
    // own arguments and the inherited sockets: check the (new)
    // configuration, then serve.
    kUpgrade,
};

// The accepted command lines, compared exactly and case-sensitively; any
// other (every other option of the web server included) gives nothing.
std::optional<HostCommand> checkCommandLine(int argc, const char* const argv[]);
