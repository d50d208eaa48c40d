/*
 * Checks the configuration edits against real files in a temporary-style host folder that each
 * test sets up through HostFolder. The tests write a configuration, run one edit and compare the
 * file, the result or the error log afterwards. Socket tables are made up with row, so port
 * selection does not depend on what the machine has open. Files are read with a pause of 0 between
 * tries, which keeps the retries without the waiting.
 */
#include "panel/host/nginx_config_edit.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "panel/net/host_switches.h"
#include "tests/panel/support/installed_host_fixture.h"

namespace nginx_config_edit_test {

namespace {

using detector::TcpConnection;

// The level "notice" is none of the three the panel writes, so a first change to one of them is a
// real write. The port 5043 lies outside 1111–1211, so autoselection has to move it.
constexpr const char* kConfig =
    "worker_processes 1;\n"
    "error_log logs/error.log notice;\n"
    "http {\n    server {\n        listen 127.0.0.1:5043 ssl;\n    }\n}\n";

TcpConnection row(uint32_t port, const char* stateName) {
    TcpConnection connection;
    connection.localPort = port;
    connection.stateName = stateName;
    return connection;
}

TEST(NginxConfig, SplitsAtTheErrorLogLevel) {
    panelhost::HostFolder host;
    const struct {
        const char* text;
        std::optional<std::string> level;
    } cases[] = {
        {kConfig, "notice"},
        {"error_log logs/error.log debug;", "debug"},
        {"error_log logs/error.log;", std::nullopt},  // no second blank before ";"
        {"error_log logs/error.log info", std::nullopt},
        {"access_log logs/access.log;", std::nullopt},
    };
    // NginxConfig reads the file in its constructor, so the text has to be in place before the
    // object is made.
    for (const auto& c : cases) {
        host.write("conf/nginx.conf", c.text);
        EXPECT_EQ(NginxConfig(host / "conf/nginx.conf", std::chrono::milliseconds(0)).logLevel(),
                  c.level)
            << c.text;
    }
    // An unreadable file is tried four times, each failure logged.
    const NginxConfig missing(host / "conf/missing.conf", std::chrono::milliseconds(0));
    EXPECT_EQ(missing.logLevel(), std::nullopt);
    const std::string log = host.errorLog();
    size_t failures = 0;
    // Counts how often the file's name appears in the log; this equals the number of tries as long
    // as one logged failure names the file once. Starting again at at + 1 keeps the search from
    // finding the same place twice.
    for (size_t at = log.find("missing.conf"); at != std::string::npos;
         at = log.find("missing.conf", at + 1)) {
        ++failures;
    }
    EXPECT_EQ(failures, 4u) << log;
}

TEST(NginxConfig, SetLogLevelChangesOnlyTheLevelBytes) {
    panelhost::HostFolder host;
    const std::string path = host / "conf/nginx.conf";
    const std::string before = kConfig;
    // The cases build on each other, as the file is written once before the loop: the second index
    // 1 finds the "info" left by the first, and the refused index 3 finds "debug" still there.
    const struct {
        uint8_t index;
        NginxConfig::Result result;
        const char* level;
    } cases[] = {
        {0, NginxConfig::kWritten, "error"},  {1, NginxConfig::kWritten, "info"},
        {1, NginxConfig::kUnchanged, "info"}, {2, NginxConfig::kWritten, "debug"},
        {3, NginxConfig::kRefused, "debug"},
    };
    host.write("conf/nginx.conf", before);
    for (const auto& c : cases) {
        EXPECT_EQ(NginxConfig(path, std::chrono::milliseconds(0)).setLogLevel(c.index), c.result);
        std::string expected = before;
        // Built from the original text, where "notice" has 6 characters. Comparing the whole file
        // shows that nothing around the level moved, also after levels of other lengths.
        expected.replace(expected.find("notice"), 6, c.level);
        EXPECT_EQ(host.read("conf/nginx.conf"), expected) << int(c.index);
    }
    host.write("conf/nginx.conf", "events {}\n");
    EXPECT_EQ(NginxConfig(path, std::chrono::milliseconds(0)).setLogLevel(1),
              NginxConfig::kRefused);
    EXPECT_EQ(host.read("conf/nginx.conf"), "events {}\n");
}

TEST(NginxConfig, FreePortSkipsEveryPortWithALiveSocket) {
    EXPECT_EQ(findFreePort({}), "1111");
    EXPECT_EQ(findFreePort({row(1111, "LISTEN")}), "1112");
    // Two closing rows on one port still leave it free, since neither state counts as a holder.
    EXPECT_EQ(findFreePort({row(1111, "TIME-WAIT"), row(1111, "FIN-WAIT-2")}), "1111");
    // A closing row listed before a listener does not hide the listener.
    EXPECT_EQ(findFreePort({row(1111, "TIME-WAIT"), row(1111, "LISTEN"), row(1112, "ESTABLISHED")}),
              "1113");

    // Counted from the folder's own port, on past the range's end.
    EXPECT_EQ(findFreePort({row(1111, "LISTEN")}, 1150), "1150");
    EXPECT_EQ(findFreePort({row(1150, "LISTEN")}, 1150), "1151");
    EXPECT_EQ(findFreePort({row(1211, "LISTEN")}, 1211), "1111");
    // 5043 is outside the range, so counting starts at 1111.
    EXPECT_EQ(findFreePort({}, 5043), "1111");

    std::vector<TcpConnection> all;
    // Takes all 101 ports, both ends included, so that the search runs out.
    for (uint32_t port = 1111; port <= 1211; ++port) {
        all.push_back(row(port, "LISTEN"));
    }
    try {
        findFreePort(all);
        FAIL();
    } catch (const std::runtime_error& error) {
        // The message has to name both ends of the range, which findFreePort passes to the text as
        // arguments.
        EXPECT_NE(std::string(error.what()).find("1111 - 1211"), std::string::npos) << error.what();
    }
}

TEST(NginxConfig, SaveListenPortChecksThePortAndTheFile) {
    panelhost::HostFolder host;
    const std::string path = host / "conf/nginx.conf";
    host.write("conf/nginx.conf", kConfig);
    saveListenPort("1150", path);
    EXPECT_NE(host.read("conf/nginx.conf").find("listen 127.0.0.1:1150 ssl;"), std::string::npos);

    // The first two fail while the text is turned into a number, 99999999999 because it does not
    // fit an int. The last two are numbers one below and one above the range, which pins both
    // ends.
    const std::pair<const char*, const char*> errors[] = {
        {"abc", "invalid stoi argument"},
        {"99999999999", "stoi argument out of range"},
        {"1110", "Port out of range"},
        {"1212", "Port out of range"},
    };
    for (const auto& [port, message] : errors) {
        try {
            saveListenPort(port, path);
            ADD_FAILURE() << port;
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), message) << port;
        }
    }
    // A good port is not enough: the file must have a listen line to change.
    host.write("conf/nginx.conf", "error_log logs/error.log notice;\n");
    EXPECT_THROW(saveListenPort("1111", path), std::runtime_error);
    EXPECT_THROW(saveListenPort("1111", host / "conf/absent.conf"), std::exception);
}

TEST(NginxConfig, AutoselectionRunsOnceUnlessAnUpdateHandsOver) {
    {
        panelhost::HostFolder host;
        host.write("conf/nginx.conf", kConfig);
        PortAutoselection autoselect(
            [] { return std::vector<TcpConnection>{row(1111, "LISTEN")}; });
        // The folder's 5043 makes the search begin at 1111, which the snapshot shows as taken, so
        // 1112 is chosen.
        autoselect.runOnce();
        EXPECT_TRUE(autoselect.done());
        EXPECT_NE(host.read("conf/nginx.conf").find("127.0.0.1:1112 "), std::string::npos);
        EXPECT_NE(host.errorLog().find("auto selected port: 1112"), std::string::npos);
        // Putting 5043 back makes a second selection visible: if it ran, the port would change
        // again.
        host.write("conf/nginx.conf", kConfig);
        autoselect.runOnce();  // done: the file stays
        EXPECT_NE(host.read("conf/nginx.conf").find("127.0.0.1:5043 "), std::string::npos);
    }
    {
        // The port a start script moved the host to stays while it is free,
        // though a lower one is free too.
        panelhost::HostFolder host;
        std::string moved = kConfig;
        moved.replace(moved.find("5043"), 4, "1112");
        host.write("conf/nginx.conf", moved);
        PortAutoselection autoselect([] { return std::vector<TcpConnection>{}; });
        autoselect.runOnce();
        EXPECT_NE(host.read("conf/nginx.conf").find("127.0.0.1:1112 "), std::string::npos);
        // The file looks the same before and after, so the log entry is what shows that a
        // selection took place.
        EXPECT_NE(host.errorLog().find("auto selected port: 1112"), std::string::npos);
    }
    {
        panelhost::HostFolder host;
        host.write("conf/nginx.conf", kConfig);
        // The file's presence ends the selection for good: done() is true although no port was
        // chosen.
        host.write("nginx.pid.oldbin", "77");
        PortAutoselection autoselect([] { return std::vector<TcpConnection>{}; });
        autoselect.runOnce();
        EXPECT_TRUE(autoselect.done());
        EXPECT_EQ(host.read("conf/nginx.conf"), kConfig);
    }
    {
        panelhost::HostFolder host;
        host.write("conf/nginx.conf", kConfig);
        setSettingsBool("qs_port_autoselect", false);
        PortAutoselection autoselect([] { return std::vector<TcpConnection>{}; });
        autoselect.runOnce();
        EXPECT_FALSE(autoselect.done());
        EXPECT_NE(host.errorLog().find("port not set"), std::string::npos);
        // The same object is used again: a run with the switch off leaves it open, so the next one
        // selects.
        setSettingsBool("qs_port_autoselect", true);
        autoselect.runOnce();
        EXPECT_TRUE(autoselect.done());
        EXPECT_NE(host.read("conf/nginx.conf").find("127.0.0.1:1111 "), std::string::npos);
    }
}

}  // namespace

}  // namespace nginx_config_edit_test
