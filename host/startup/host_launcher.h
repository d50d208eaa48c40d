#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/host_paths.h"
#include "host/startup/command_line.h"

// Does the start-up work of one QUOLTSignerHost run and hands over to the
// web server: the configuration check, the take-over of a previous host,
// then nginx with the host folder as its prefix.
class HostLauncher {
public:
    // waitForPanel: how a take-over waits for the control panel to be back
    // (up to 20.5 seconds) before the previous host is told to quit.
    explicit HostLauncher(HostPaths paths, std::string serverBinary = "/usr/sbin/nginx",
                          std::function<void()> waitForPanel = {});

    // True for the command line and environment of nginx's binary upgrade:
    // the server's own arguments of a start and the inherited sockets in
    // "NGINX". The server runs again through this program (its argv[0]), so
    // a new version's configuration check runs before the new master serves.
    bool isServerUpgrade(int argc, const char* const argv[]) const;

    // The exit code of the run; on success of kStart the process has become
    // the web server and this does not return. kQuit and kReload run the
    // server's signaller with its output in the host's log and say the
    // outcome in one line of their own.
    int run(HostCommand command);

    // The web server's command line for a command (without the program).
    std::vector<std::string> serverArguments(HostCommand command) const;

private:
    int takeOver();
    int execServer(HostCommand command);
    int signalServer(HostCommand command);
    // The web server's argv for arguments, which must outlive it.
    std::vector<char*> serverArgv(std::vector<std::string>& arguments) const;
    void ensureServerLink() const;
    // One line at level info in the host's error log, as the web server
    // writes its own; the text is data, never a format.
    void logInfo(const std::string& text) const;

    HostPaths paths_;
    std::string serverBinary_;
    std::function<void()> waitForPanel_;
};
