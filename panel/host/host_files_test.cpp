/*
 * Runs the host file helpers and the settings switches against a host folder made for each test.
 * Files are written or removed step by step, and the helpers' answers and the lines in the error
 * log are compared after each change, so the order of the steps within a test matters.
 */
#include "panel/host/host_files.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "common/filesys.h"
#include "panel/net/host_switches.h"
#include "tests/panel/support/installed_host_fixture.h"

namespace host_files_test {

namespace {

TEST(HostFiles, ReadNginxPid) {
    panelhost::HostFolder host;
    const std::pair<const char*, const char*> cases[] = {
        {"1234\r\n", "1234"},
        {"  77 trailing", "77"},
        {"", "invalid stoul argument"},
        {"pid", "invalid stoul argument"},
        {"99999999999", "stoul argument out of range"},
    };
    // The outcome is either the number as text or the message of the exception, so one table
    // serves both paths. "99999999999" has valid digits but exceeds 4294967295.
    for (const auto& [text, outcome] : cases) {
        host.write("nginx.pid", text);
        try {
            EXPECT_EQ(std::to_string(readNginxPid()), outcome) << text;
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), outcome) << text;
            EXPECT_EQ(readNginxPidOrZero(), 0u);
        }
    }
    removeNginxPid();
    EXPECT_FALSE(host.exists("nginx.pid"));
    EXPECT_THROW(readNginxPid(), filesys::ReadFileError);
    EXPECT_EQ(readNginxPidOrZero(), 0u);
    removeNginxPid();  // a missing file is no error
    EXPECT_NE(host.errorLog().find("[notice]: remove nginx.pid"), std::string::npos);
}

TEST(HostFiles, HostFilesPresentMakesTheLogsFolder) {
    panelhost::HostFolder host;
    EXPECT_FALSE(hostFilesPresent());  // no program
    // An empty file is enough, since only the name is looked up in the folder listing.
    host.write("QUOLTSignerHost", "");
    EXPECT_FALSE(hostFilesPresent());  // no nginx.conf
    host.write("conf/nginx.conf", "");
    EXPECT_TRUE(hostFilesPresent());
    // With the program and nginx.conf in place, a lost logs folder is made again by the check
    // itself, which still answers true.
    std::filesystem::remove_all(host / "logs");
    EXPECT_TRUE(hostFilesPresent());
    EXPECT_TRUE(std::filesystem::is_directory(host / "logs"));

    EXPECT_FALSE(isUpdateInProgress());
    host.write("nginx.pid.oldbin", "1");
    EXPECT_TRUE(isUpdateInProgress());
    EXPECT_NE(host.errorLog().find("update in progress"), std::string::npos);
}

TEST(HostFiles, SettingsSwitchesKeepTheirDefaultsUntilSet) {
    panelhost::HostFolder host;
    EXPECT_FALSE(isUpdateCheckEnabled());
    EXPECT_TRUE(isPortAutoselectEnabled());
    // The two switches have opposite defaults, so each is set to the other value to show that the
    // stored one is read.
    setUpdateCheckEnabled(true);
    EXPECT_TRUE(isUpdateCheckEnabled());
    setSettingsBool("qs_port_autoselect", false);
    EXPECT_FALSE(isPortAutoselectEnabled());
    // A value that is not a boolean reads as the default.
    storeUserProperties(nlohmann::json::array({{{"key", "qs_port_autoselect"}, {"value", "no"}}}));
    EXPECT_TRUE(isPortAutoselectEnabled());
    EXPECT_NE(host.errorLog().find("check for updates: true"), std::string::npos);

    deleteSettingsFile();
    // The switch was on before the file was deleted, so false here is the default coming back.
    EXPECT_FALSE(isUpdateCheckEnabled());
    deleteSettingsFile();  // nothing to delete is no error
}

}  // namespace

}  // namespace host_files_test
