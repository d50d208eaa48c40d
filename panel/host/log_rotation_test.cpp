/*
 * Checks the rotation on real files in a host folder made for each case. As a file made by a test
 * has the present as its creation date, age is produced by moving "today" and leaving the file
 * alone. The time used in rotated names is passed in, so the tests can work out the new name and
 * look for it.
 */
#include "panel/host/log_rotation.h"

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/panel/support/installed_host_fixture.h"

namespace log_rotation_test {

namespace {

// The date days after the date the file system gives a file made now.
Date daysAfterCreation(const std::string& path, int days) {
    const Date created = Date::fileCreationDate(path);
    std::tm parts{};
    parts.tm_year = created.year - 1900;
    parts.tm_mon = created.month - 1;
    // The day may run outside its month, as timegm carries it over: the 31st plus 1 becomes the
    // 1st of the next month, and the 1st minus 1 the last day of the month before.
    parts.tm_mday = created.day + days;
    parts.tm_hour = 12;
    const std::time_t later = ::timegm(&parts);
    std::tm utc{};
    ::gmtime_r(&later, &utc);
    return Date{utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900};
}

TEST(LogRotation, RotatedNameCarriesTheLocalTime) {
    // This is 2023-07-28 10:57:46 in UTC. The expected stamp is made with localtime_r too, so the
    // test holds in any time zone.
    const auto now = std::chrono::system_clock::from_time_t(1690541866);
    const std::time_t seconds = 1690541866;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
    EXPECT_EQ(rotatedLogName("error.log", now), std::string("error.") + stamp + ".log");
    EXPECT_EQ(rotatedLogName("access.log", now), std::string("access.") + stamp + ".log");
}

TEST(LogRotation, KeepsRenamesAndDeletesByAge) {
    const auto now = std::chrono::system_clock::from_time_t(1690541866);
    // The dates inside the names play no part; only daysLater sets the age. The pairs 10 and 11,
    // and 30 and 31, stand on both sides of the two limits.
    const struct {
        const char* name;
        int daysLater;
        bool kept;
        bool renamed;
    } cases[] = {
        {"access.2023-07-01_120000.log", 10, true, false},
        {"access.2023-07-01_120000.log", 11, false, false},
        {"error.2023-07-01_120000.log", -1, false, false},  // made "after today"
        {"2023-07-01_120000_crash_host.log", 30, true, false},
        {"2023-07-01_120000_crash_host.log", 31, false, false},
        {"notes.txt", 0, false, false},
        {"error.log", 0, true, false},
        {"error.log", 1, false, true},
        {"access.log", 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " +" + std::to_string(c.daysLater));
        panelhost::HostFolder host;
        // One byte is too short to hold a log date, so error.log is judged by its creation date in
        // these cases.
        host.write(std::string("logs/") + c.name, "x");
        const Date today = daysAfterCreation(host / (std::string("logs/") + c.name), c.daysLater);
        rotateLogs(today, now);
        // The rotation's own lines start a new "error.log": what was there is
        // kept when the name still holds its text.
        EXPECT_EQ(host.read(std::string("logs/") + c.name) == "x", c.kept);
        // For a file that is kept or deleted, nothing may appear under the rotated name either.
        EXPECT_EQ(host.read("logs/" + rotatedLogName(c.name, now)) == "x", c.renamed);
        const std::string log = host.errorLog();
        if (!c.kept && !c.renamed) {
            EXPECT_NE(log.find("remove " + (host / "logs") + "/" + c.name), std::string::npos)
                << log;
        }
        if (c.renamed) {
            EXPECT_NE(log.find("rename " + (host / "logs") + "/" + c.name), std::string::npos)
                << log;
        }
    }
}

TEST(LogRotation, ErrorLogOfTodayWithYesterdaysFirstLineIsRotated) {
    const auto now = std::chrono::system_clock::now();
    panelhost::HostFolder host;
    host.write("logs/error.log", "2001/02/03 10:00:00 [notice]: old line\n");
    // Today equals the creation date, so only the 2001/02/03 in the first line can cause the
    // rename.
    rotateLogs(daysAfterCreation(host / "logs/error.log", 0), now);
    EXPECT_NE(host.read("logs/" + rotatedLogName("error.log", now)).find("old line"),
              std::string::npos);
    // The new error.log holds the rename's own line only.
    EXPECT_EQ(host.errorLog().find("old line"), std::string::npos);
    EXPECT_NE(host.errorLog().find("rename "), std::string::npos);
}

TEST(LogRotation, MissingLogsFolderIsLoggedNotThrown) {
    panelhost::HostFolder host;
    std::filesystem::remove_all(host / "logs");
    // Without the folder the rotation ends before listing anything; it must neither throw nor make
    // the folder.
    rotateLogs();
    EXPECT_FALSE(host.exists("logs"));
}

// A link in place of "logs" leads the rotation nowhere: what it leads to
// is neither renamed nor removed, byte for byte.
TEST(LogRotation, ALinkedLogsFolderIsLeftAsItIs) {
    namespace fs = std::filesystem;
    panelhost::HostFolder host;
    const std::string outside = host / "../outside";
    // In an ordinary logs folder both files would be touched: error.log renamed for its age and
    // notes.txt deleted at once.
    testsupport::writeFile(outside + "/error.log", testsupport::bytesOf("2020/01/01 old\n"));
    testsupport::writeFile(outside + "/notes.txt", testsupport::bytesOf("theirs"));
    fs::remove_all(host / "logs");
    fs::create_directory_symlink(outside, host / "logs");
    // Taken before the rotation, so a change to names or contents behind the link shows in the
    // comparison.
    const auto theirs = testsupport::treeOf(outside);

    rotateLogs(Date{1, 1, 2030});

    EXPECT_EQ(testsupport::treeOf(outside), theirs);
    // The link itself must survive too, and not be replaced by a new folder.
    EXPECT_TRUE(fs::is_symlink(host / "logs"));
}

}  // namespace

}  // namespace log_rotation_test
