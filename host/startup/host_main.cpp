// QUOLTSignerHost: the host program's front door. It accepts only its own
// command lines, checks the configuration and then becomes the web server.
#include <exception>
#include <iostream>

#include "common/host_settings.h"
#include "common/product_version.h"
#include "host/startup/command_line.h"
#include "host/startup/host_launcher.h"

int main(int argc, char* argv[]) {
    const auto command = checkCommandLine(argc, argv);
    if (!command) {
        return 1;
    }
    try {
        HostLauncher launcher{HostPaths(getHostFolder())};
        return launcher.run(*command);
    } catch (const std::exception& error) {
        std::cerr << kHostProgramName << ": " << error.what() << '\n';
        return 1;
    }
}
