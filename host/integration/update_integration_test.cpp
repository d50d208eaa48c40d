// The real host installs a signed update and hands itself over to a new
// master; a crash in a library call leaves its log and the host serves on.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "host/integration/host_requests.h"
#include "host/integration/running_host.h"
#include "host/update/update_test_signing.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using hosttest::curl;
using hosttest::HttpReply;
using hosttest::post;
using hosttest::RunningHost;
using nlohmann::json;
using testsupport::shellQuoted;
using updatetest::UpdateSigner;

constexpr const char* kPanelOriginHeader = "-H 'Origin: unit-http'";

// A stand-in control panel: it notes each start with its version and
// process id, and runs until it is ended or until "--quit" (beside it) asks
// it to go.
std::string standInPanel(const fs::path& record, const std::string& version) {
    return "#!/bin/sh\nasked=\"$(dirname \"$0\")/quit-asked\"\n"
           "if [ \"$1\" = --quit ]; then touch \"$asked\"; exit 0; fi\n"
           "rm -f \"$asked\"\necho \"" +
           version + " $$\" >> " + shellQuoted(record) +
           "\nwhile [ ! -e \"$asked\" ]; do sleep 0.1; done\nexit 0\n";
}

class UpdateIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        host.stage();
        testsupport::writeFile(host.hostFolder() / "conf" / "update_signing.cer",
                               UpdateSigner::instance().certificate());
        host.start();
        // After the start, which stages the real panel again.
        write(host.hostFolder() / "QSHControlPanel", standInPanel(panelStarts(), "v1"));
        fs::permissions(host.hostFolder() / "QSHControlPanel", fs::perms::owner_all,
                        fs::perm_options::add);
        startOldPanel();
    }
    void TearDown() override {
        host.stop();
        endStandInPanels();
    }

    static void write(const fs::path& path, const std::string& text) {
        testsupport::writeFile(path, testsupport::bytesOf(text));
    }
    fs::path panelStarts() const { return host.root() / "panel-starts"; }
    std::string panelRecord() const { return RunningHost::readText(panelStarts()); }

    void startOldPanel() {
        oldPanel_ = startPanel(host.hostFolder() / "QSHControlPanel");
        for (int i = 0; i < 200 && panelRecord().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    static pid_t startPanel(const fs::path& program) {
        const std::string panel = program.string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::execl(panel.c_str(), panel.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }

    // Ends the stand-in panels of this host folder, whoever started them.
    void endStandInPanels() {
        testsupport::killProcessesOfFolder(host.hostFolder(), "QSHControlPanel");
        if (oldPanel_ > 0) {
            ::waitpid(oldPanel_, nullptr, 0);
        }
    }

    HttpReply postUpdate(const Bytes& archive, const Bytes& signature,
                         const std::string& origin = kPanelOriginHeader) {
        const json body = {
            {"params", {{"archive", utils::toHex(archive)}, {"sign", utils::toHex(signature)}}}};
        return post(host, "/v1/update", body.dump(), origin);
    }

    // The update folder: the files to zip.
    fs::path source() const { return host.root() / "update"; }

    std::string configWithPort(const std::string& port) const {
        const std::string installed =
            RunningHost::readText(host.hostFolder() / "conf" / "nginx.conf");
        return std::regex_replace(installed, std::regex("listen 127\\.0\\.0\\.1:[0-9]{4}"),
                                  "listen 127.0.0.1:" + port,
                                  std::regex_constants::format_first_only);
    }

    bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
        return testsupport::eventually(condition, limit, std::chrono::milliseconds(100));
    }

    RunningHost host;
    pid_t oldPanel_ = -1;
};

TEST_F(UpdateIntegration, SignedArchiveIsServedByANewMasterOnTheKeptPort) {
#ifdef __SANITIZE_ADDRESS__
    // nginx starts its new binary with only the variables its configuration
    // names, so the sanitizer runtime cannot be preloaded into it.
    GTEST_SKIP() << "the new master cannot load the sanitizer build's module";
#endif
    const pid_t oldMaster = host.currentMaster();
    const int port = host.port();
    const std::string otherPort = port == 1234 ? "1235" : "1234";
    testsupport::writeFile(source() / "libQUOLTSigner.so",
                           testsupport::readFile(QUOLT_TEST_SIGNER));
    write(source() / "conf" / "nginx.conf", configWithPort(otherPort));
    write(source() / "docs" / "new.txt", "added by the update");
    write(source() / "QSHControlPanel", standInPanel(panelStarts(), "v2"));
    const Bytes archive = UpdateSigner::zipOf(
        source(), "libQUOLTSigner.so conf/nginx.conf docs/new.txt QSHControlPanel");
    // Another installation's panel of the same user, which the update must
    // leave running.
    const fs::path other = host.root() / "other installation" / "QSHControlPanel";
    write(other, standInPanel(host.root() / "other-starts", "other"));
    fs::permissions(other, fs::perms::owner_all, fs::perm_options::add);
    const pid_t otherPanel = startPanel(other);
    const Bytes signature = UpdateSigner::instance().sign(archive);

    // A web page can never install one.
    HttpReply reply = postUpdate(archive, signature, "-H 'Origin: https://bank.example'");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(json::parse(reply.body)["error"]["code"], 206) << reply.body;

    reply = postUpdate(archive, signature);
    ASSERT_EQ(reply.status, 200);
    EXPECT_FALSE(json::parse(reply.body).contains("error")) << reply.body;

    ASSERT_TRUE(waitUntil(
        [&] { return host.currentMaster() != oldMaster && !RunningHost::isHostProcess(oldMaster); },
        std::chrono::seconds(40)))
        << host.errorLog();
    EXPECT_EQ(host.port(), port);
    // The new library: the stand-in that echoes its requests.
    reply = post(host, "/v1/info", R"({"params":{}})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body)["result"]["commandId"], 5) << reply.body;
    EXPECT_NE(RunningHost::readText(host.hostFolder() / "conf" / "nginx.conf")
                  .find("listen 127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    EXPECT_EQ(RunningHost::readText(host.hostFolder() / "docs" / "new.txt"), "added by the update");

    // The old panel was asked to quit, and did, without a signal; the new
    // one started; the other installation's panel runs on.
    int status = 0;
    EXPECT_EQ(::waitpid(oldPanel_, &status, WNOHANG), oldPanel_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    oldPanel_ = -1;
    EXPECT_EQ(::waitpid(otherPanel, &status, WNOHANG), 0);
    testsupport::killProcessesOfFolder(other.parent_path(), "QSHControlPanel");
    ::waitpid(otherPanel, nullptr, 0);
    EXPECT_TRUE(waitUntil([&] { return panelRecord().find("v2 ") != std::string::npos; },
                          std::chrono::seconds(10)))
        << panelRecord();

    EXPECT_TRUE(waitUntil([&] { return !fs::exists(host.hostFolder() / "nginx.pid.oldbin"); },
                          std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(host.hostFolder() / "backup"));
    for (const auto& entry : fs::recursive_directory_iterator(host.hostFolder())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".old"), std::string::npos) << entry.path();
        EXPECT_EQ(name.find("crash"), std::string::npos) << entry.path();
    }
}

TEST_F(UpdateIntegration, ConfigurationTheNewMasterRefusesLeavesTheOldFilesServed) {
    const pid_t oldMaster = host.currentMaster();
    const Bytes library = testsupport::readFile(host.hostFolder() / "libQUOLTSigner.so");
    const Bytes config = testsupport::readFile(host.hostFolder() / "conf" / "nginx.conf");
    testsupport::writeFile(source() / "libQUOLTSigner.so",
                           testsupport::readFile(QUOLT_TEST_SIGNER));
    // Any change outside the port and the log level fails the start-up check.
    write(source() / "conf" / "nginx.conf", configWithPort("1111") + "# changed\n");
    const Bytes archive = UpdateSigner::zipOf(source(), "libQUOLTSigner.so conf/nginx.conf");

    const auto started = std::chrono::steady_clock::now();
    const HttpReply reply = postUpdate(archive, UpdateSigner::instance().sign(archive));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(reply.status, 200);
    const json body = json::parse(reply.body);
    EXPECT_EQ(body["error"]["code"], 207) << reply.body;

    EXPECT_EQ(host.currentMaster(), oldMaster);
    EXPECT_TRUE(RunningHost::isHostProcess(oldMaster));
    EXPECT_EQ(testsupport::readFile(host.hostFolder() / "libQUOLTSigner.so"), library);
    EXPECT_EQ(testsupport::readFile(host.hostFolder() / "conf" / "nginx.conf"), config);
    EXPECT_FALSE(fs::exists(host.hostFolder() / "backup"));
    // The host serves on with its library.
    const HttpReply info = post(host, "/v1/info", R"({"params":{}})");
    EXPECT_EQ(json::parse(info.body)["result"]["name"], "QUOLT Signer") << info.body;
}

TEST(HostCrashIntegration, CrashInALibraryCallLeavesACrashLogAndTheHostServesOn) {
    RunningHost host(QUOLT_TEST_SIGNER);
    host.start();
    const auto bodyFile = host.root() / "crash.body";
    testsupport::writeFile(bodyFile, testsupport::bytesOf(R"({"params":{"crash":true}})"));
    // The worker dies with the request: curl gets no reply.
    testsupport::runCommand(
        "curl -sk --max-time 10 -H 'Origin: https://bank.example' "
        "--data-binary @" +
        shellQuoted(bodyFile) + " " + shellQuoted(host.url("/v1/info")) + " 2>&1");
    const fs::path logs = host.hostFolder() / "logs";
    fs::path log;
    for (int i = 0; i < 100 && log.empty(); ++i) {
        for (const auto& entry : fs::directory_iterator(logs)) {
            if (entry.path().string().ends_with("_crash_host.log")) {
                log = entry.path();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(log.empty());
    const std::string text = RunningHost::readText(log);
    EXPECT_TRUE(text.starts_with("Error: EXCEPTION_ACCESS_VIOLATION\nStacktrace:\nmodule base 0x"))
        << text;
    EXPECT_NE(text.find("libQUOLTSigner.so"), std::string::npos) << text;
    fs::path dump = log;
    dump.replace_extension(".dmp");
    EXPECT_TRUE(fs::exists(dump));

    const HttpReply reply = post(host, "/v1/info", R"({"params":{}})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body)["result"]["commandId"], 5) << reply.body;
}

}  // namespace
