// QUOLTSignerHost: the host program's front door. It accepts only its own
// command lines, checks the configuration and then becomes the web server.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/crash/crash_handler.h"
#include "common/host_settings.h"
#include "common/product_version.h"
#include "host/startup/command_line.h"
#include "host/startup/host_launcher.h"
#include "host/update/host_restart.h"
#include "host/update/signed_update_installer.h"

namespace {

std::string hostFolderOrEmpty() {
    try {
        return getHostFolder();
    } catch (const std::exception&) {
        return {};
    }
}

// The folder this program was run from; empty when it cannot be learnt.
std::string programFolder() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

bool isSignal(const std::optional<HostCommand>& command) {
    return command == HostCommand::kQuit || command == HostCommand::kReload;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Whatever the host and the web server it becomes create (logs, keys,
    // settings, temporary bodies) is its user's alone, also when it was
    // started with a umask of 0.
    ::umask(077);
    auto command = checkCommandLine(argc, argv);
    // A signal goes to the host this very program serves, whichever folder
    // the user's settings name now: that may be another installation, or one
    // that was never set up.
    const std::string hostFolder = isSignal(command) ? programFolder() : hostFolderOrEmpty();
    // First of all, whatever the command line.
    installHostCrashHandler(hostFolder);
    try {
        HostLauncher launcher{HostPaths(hostFolder), "/usr/sbin/nginx",
                              [] { waitForControlPanel(); }};
        if (!command && !hostFolder.empty() && launcher.isServerUpgrade(argc, argv)) {
            command = HostCommand::kUpgrade;
        }
        if (!command) {
            return 1;
        }
        if (hostFolder.empty() && isSignal(command)) {
            throw std::runtime_error("cannot find the folder of this program");
        }
        if (hostFolder.empty()) {
            getHostFolder();  // throws the reason
        }
        // The web server and everything it starts work from the host folder,
        // whichever folder the caller was in: a folder of the caller's must
        // not become one of the service's.
        if (::chdir(hostFolder.c_str()) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot enter " + hostFolder);
        }
        if (*command == HostCommand::kStart) {
            // The configuration checked next may be half of an update's.
            SignedUpdateInstaller(hostFolder, std::make_shared<ProcessHandOver>(hostFolder))
                .recoverInterruptedUpdate();
        }
        return launcher.run(*command);
    } catch (const std::exception& error) {
        std::cerr << kHostProgramName << ": " << error.what() << '\n';
        return 1;
    }
}
