// scripts/install-desktop-entries.sh, which `make run` runs: the menu and
// autostart entries of the control panel, written under a umask of 0 and
// over the open folders and entry an earlier run left, are the user's alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace desktop_entries_script_test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryName = "quolt-signer-control-panel.desktop";

fs::perms modeOf(const fs::path& path) {
    return fs::symlink_status(path).permissions() & fs::perms::mask;
}

std::string textOf(const fs::path& path) {
    const Bytes data = testsupport::readFile(path);
    return std::string(data.begin(), data.end());
}

TEST(DesktopEntriesScript, EntriesAreTheUsersAloneWhateverTheUmask) {
    const testsupport::TemporaryFolder root;
    const fs::path home = root / "home";
    const fs::path host = root / "host";
    testsupport::writeFile(host / "QSHControlPanel", testsupport::bytesOf("#!/bin/sh\n"));
    fs::permissions(host / "QSHControlPanel", fs::perms::owner_all);
    const fs::path menu = home / ".local" / "share" / "applications";
    const fs::path autostart = home / ".config" / "autostart";
    const std::string run = "umask 0; HOME=" + testsupport::shellQuoted(home) +
                            " XDG_DATA_HOME= XDG_CONFIG_HOME= bash " +
                            testsupport::shellQuoted(QUOLT_DESKTOP_ENTRIES_SCRIPT) + " " +
                            testsupport::shellQuoted(host) + " >/dev/null";

    // First a fresh home, then one that an earlier run left open to all,
    // with an autostart entry the user has switched off.
    for (const bool leftOpen : {false, true}) {
        SCOPED_TRACE(leftOpen ? "left open" : "fresh");
        if (leftOpen) {
            const std::string switchedOff =
                "[Desktop Entry]\nExec=/old/QSHControlPanel --silent\n"
                "X-GNOME-Autostart-enabled=false\n";
            testsupport::writeFile(autostart / kEntryName, testsupport::bytesOf(switchedOff));
            fs::permissions(autostart / kEntryName, static_cast<fs::perms>(0666));
            fs::permissions(autostart, fs::perms::all);
            fs::permissions(menu, fs::perms::all);
        }
        ASSERT_EQ(testsupport::runCommand(run).exitCode, 0);

        EXPECT_EQ(modeOf(menu), fs::perms::owner_all);
        EXPECT_EQ(modeOf(autostart), fs::perms::owner_all);
        EXPECT_EQ(modeOf(home / ".config"), fs::perms::owner_all);
        EXPECT_EQ(modeOf(menu / kEntryName), static_cast<fs::perms>(0644));
        EXPECT_EQ(modeOf(autostart / kEntryName), static_cast<fs::perms>(0600));
        const std::string entry = textOf(autostart / kEntryName);
        EXPECT_NE(entry.find("Exec=\"" + (host / "QSHControlPanel").string() + "\" --silent\n"),
                  std::string::npos)
            << entry;
        EXPECT_NE(entry.find(leftOpen ? "X-GNOME-Autostart-enabled=false"
                                      : "X-GNOME-Autostart-enabled=true"),
                  std::string::npos)
            << entry;
        // Nothing else beside the entries, no temporary file among them.
        for (const fs::path& folder : {menu, autostart}) {
            EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
                << folder;
        }
    }
}

}  // namespace

}  // namespace desktop_entries_script_test
