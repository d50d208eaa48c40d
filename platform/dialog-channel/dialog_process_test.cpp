/*
 * Starts a shell script in place of the dialog program and reads back, over the channel, the
 * folder it was started in.
 */
#include "platform/dialog-channel/dialog_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace dialog_process_test {

namespace {

namespace fs = std::filesystem;

// The program starts in the user's home folder, whatever folder its caller
// works in: a chooser offers its working folder to the user.
TEST(DialogProcess, StartsInTheHomeFolder) {
    const fs::path root =
        fs::temp_directory_path() / ("dialog-process-" + std::to_string(::getpid()));
    const fs::path home = root / "home";
    const fs::path caller = root / "host";
    fs::create_directories(home);
    fs::create_directories(caller);
    const fs::path program = root / "tells-its-folder";
    // Descriptor 3 is the program's end of the channel; pwd -P prints the folder with symbolic
    // links resolved.
    std::ofstream(program) << "#!/bin/sh\npwd -P >&3\n";
    fs::permissions(program, fs::perms::owner_all);

    const char* oldHome = std::getenv("HOME");
    const std::string keptHome = oldHome != nullptr ? oldHome : "";
    const fs::path keptFolder = fs::current_path();
    ::setenv("HOME", home.c_str(), 1);
    // HOME and the working folder must differ before the constructor runs, since it spawns the
    // program at once.
    fs::current_path(caller);
    std::string told;
    {
        dialogs::DialogProcess process(program.string(), false);
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(process.socket(), buffer, sizeof buffer);
            // The script's exit closes the other end, which ends the loop.
            if (got <= 0) {
                break;
            }
            told.append(buffer, static_cast<size_t>(got));
        }
    }
    fs::current_path(keptFolder);
    ::setenv("HOME", keptHome.c_str(), 1);
    // The temporary folder may itself lie behind a link, hence canonical().
    EXPECT_EQ(told, fs::canonical(home).string() + "\n");
    fs::remove_all(root);
}

}  // namespace

}  // namespace dialog_process_test
