#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "panel/widgets/command.h"

// The host's state as the panel sees it. When the host does not run, every
// text is "-".
struct HostStatus {
    bool running = false;
    std::string uptime = "-";
    std::string port = "-";
    std::string address = "-";
};

// What the panel's screens ask of the controller of the host program.
class HostController {
public:
    virtual ~HostController() = default;

    virtual HostStatus status() = 0;
    // Starts made since the host was last seen running.
    virtual int32_t startAttempts() = 0;
    // True when the caller may start a host that went away now.
    virtual bool pollRestart() = 0;
    virtual void start(bool showErrors) = 0;
    // The process named in the pid file exists.
    virtual bool isHostRunning() = 0;
    // The host commands: start 1, stop 2, log level 9, local page 15,
    // delete saved passwords 16.
    virtual std::shared_ptr<Command> createCommand(int32_t id) = 0;
};

// What the panel's screens ask of the signing library loaded in the panel.
class SignerLibraryBridge {
public:
    virtual ~SignerLibraryBridge() = default;

    // "minor.patch.build", "-" for 0.0.0.0; empty when the library cannot
    // be loaded.
    virtual std::string libraryVersion() = 0;
    // The installation's client id in groups.
    virtual std::string clientIdText() = 0;
    // Clears the per-user settings cache after the user confirms.
    virtual void clearCache() = 0;
};
