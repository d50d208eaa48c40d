// The running host against real clients: curl (also as another user) and
// headless Chromium.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/routes.h"
#include "host/integration/host_requests.h"
#include "host/integration/running_host.h"

namespace {

using hosttest::curl;
using hosttest::HttpReply;
using hosttest::post;
using hosttest::RunningHost;
using nlohmann::json;
using testsupport::shellQuoted;

constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr const char* kSetupPageText = "Настройки для данного браузера выполнены корректно";

class HostIntegration : public ::testing::Test {
protected:
    void SetUp() override { host.start(); }

    RunningHost host;
};

TEST_F(HostIntegration, MethodsAndPaths) {
    HttpReply reply = curl(host, "", "/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, kTextPlain);
    EXPECT_EQ(reply.body, kSetupPageText);

    reply = curl(host, "-X OPTIONS -H 'Origin: https://bank.example'", "/v1/key/sign");
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.body, "");

    for (const char* method : {"HEAD", "PUT", "DELETE", "PATCH"}) {
        const std::string option =
            std::string(method) == "HEAD" ? "-I" : std::string("-X ") + method;
        EXPECT_EQ(curl(host, option, "/").status, 405) << method;
    }
    EXPECT_EQ(curl(host, "", "/v1/info").status, 405);
    EXPECT_EQ(curl(host, "", "/index.html").status, 405);

    // A POST that carries no body at all; one without Origin and Referer.
    EXPECT_EQ(curl(host, "-X POST -H 'Origin: https://bank.example'", "/v1/info").status, 400);
    reply = post(host, "/v1/info", R"({"params":{}})", "");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(json::parse(reply.body)["error"]["code"], 206) << reply.body;

    reply = post(host, "/v1/session/open", R"({"params":{}})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, kTextPlain);
    const json opened = json::parse(reply.body);
    ASSERT_TRUE(opened["result"].is_string()) << reply.body;
    EXPECT_EQ(opened["sessionId"], opened["result"]);

    reply = post(host, "/v1/session/ping",
                 R"({"params":{},"sessionId":")" + opened["sessionId"].get<std::string>() + "\"}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(json::parse(reply.body).contains("error")) << reply.body;

    // Unknown route: the library's answer; an id-addressed request on "/".
    EXPECT_EQ(json::parse(post(host, "/v1/no/such", R"({"params":{}})").body)["error"]["code"],
              201);
    reply = post(host, "/", R"({"id":5,"params":{}})");
    EXPECT_EQ(json::parse(reply.body)["result"]["name"], "QUOLT Signer") << reply.body;
    EXPECT_EQ(json::parse(post(host, "/v1/info", "{").body)["error"]["code"], 202);
}

// A staged installation carries a root certificate of its own, so the
// page's root-store routes reach the CSP's store instead of failing on a
// missing file.
TEST_F(HostIntegration, StagedInstallationCarriesItsRootCertificate) {
    const auto described = testsupport::runCommand(
        "OPENSSL_CONF=/dev/null openssl x509 -inform DER -noout -ext basicConstraints -in " +
        shellQuoted(host.hostFolder() / "conf" / "root_ca.cer") + " 2>&1");
    EXPECT_NE(described.output.find("CA:TRUE"), std::string::npos) << described.output;

    const json opened =
        json::parse(post(host, "/v1/session/open", R"({"params": {}})").body, nullptr, false);
    ASSERT_TRUE(opened.contains("sessionId")) << opened.dump();
    const auto found =
        post(host, "/v1/pardiv/ca/find",
             json{{"params", json::object()}, {"sessionId", opened["sessionId"]}}.dump());
    const json body = json::parse(found.body, nullptr, false);
    EXPECT_FALSE(body.contains("error")) << found.body;
    EXPECT_EQ(body["result"], false) << found.body;
}

TEST_F(HostIntegration, BodyLargerThanTheMemoryBufferIsReadWhole) {
    // 300 KB, far above the 16 KiB the configuration keeps in memory.
    const std::string pad(300 * 1024, 'a');
    const HttpReply reply = post(host, "/v1/info", R"({"params":{"pad":")" + pad + "\"}}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body)["result"]["name"], "QUOLT Signer")
        << reply.body.substr(0, 300);
    EXPECT_NE(host.errorLog().find("buffered to a temporary file"), std::string::npos);
    // Neither bodies nor session ids reach the log.
    EXPECT_EQ(host.errorLog().find("aaaaaaaa"), std::string::npos);
}

// Large bodies of several servers at once, of a told length and in chunks,
// are read whole through their servers' turns, a chunk at a time, each
// chunk what the loop reads in a chunk's time as the host measured it when
// it started and wrote to its log.
TEST_F(HostIntegration, LargeBodiesOfManyServersAreReadWholeInTurns) {
    const std::string log = host.errorLog();
    const size_t costs = log.find("work costs: the lane hashes ");
    ASSERT_NE(costs, std::string::npos) << log;
    const std::string line = log.substr(costs, log.find('\n', costs) - costs);
    double laneMiB = 0;
    double sliceMiB = 0;
    double loopMiB = 0;
    double chunkMiB = 0;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "work costs: the lane hashes %lf MiB/s, a slice of %lf MiB in %*f ms; "
                          "the event loop reads %lf MiB/s, a body's chunk of %lf MiB",
                          &laneMiB, &sliceMiB, &loopMiB, &chunkMiB),
              4)
        << line;
    EXPECT_GT(laneMiB, 0);
    EXPECT_GT(sliceMiB, 0);
    EXPECT_GT(loopMiB, 0);
    EXPECT_GT(chunkMiB, 0);

    // Each body several chunks long, and a chunk's worth beyond.
    const size_t padBytes = static_cast<size_t>(std::max(4.0, 4 * chunkMiB) * 1024 * 1024) + 4097;
    const std::string body = R"({"params":{"pad":")" + std::string(padBytes, 'b') + "\"}}";
    constexpr int kServers = 8;
    std::vector<HttpReply> replies(kServers);
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < kServers; ++i) {
            clients.emplace_back([&, i] {
                std::string headers = "-H 'Origin: https://crowd" + std::to_string(i) + ".example'";
                if (i % 2 == 1) {
                    headers += " -H 'Transfer-Encoding: chunked'";
                }
                replies[i] = post(host, "/v1/info", body, headers);
            });
        }
    }
    for (int i = 0; i < kServers; ++i) {
        EXPECT_EQ(replies[i].status, 200) << i;
        EXPECT_EQ(json::parse(replies[i].body, nullptr, false)["result"]["name"], "QUOLT Signer")
            << i << ": " << replies[i].body.substr(0, 300);
    }
}

// A route that stands at a window keeps its request for as long as the user
// takes: a body beyond 64 KiB is refused as the server refuses any body
// beyond its bound, whether its length is told or it comes in chunks; the
// same body goes to a route that answers at once.
TEST_F(HostIntegration, AWindowsRouteRefusesABodyBeyond64KiB) {
    const std::string body = R"({"params":{"title":")" + std::string(64 * 1024, 'a') + "\"}}";
    const std::string origin = std::string("-H 'Origin: ") + hosttest::kPageOrigin + "'";
    EXPECT_EQ(post(host, "/v1/gui/select_file", body).status, 413);
    EXPECT_EQ(
        post(host, "/v1/gui/select_file", body, origin + " -H 'Transfer-Encoding: chunked'").status,
        413);
    const HttpReply info = post(host, "/v1/info", body);
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(json::parse(info.body)["result"]["name"], "QUOLT Signer");
    // A window's request of a few bytes goes on to the library, which
    // answers it (here: no session).
    EXPECT_EQ(post(host, "/v1/gui/select_file", R"({"params":{"title":"t"}})").status, 200);
}

TEST_F(HostIntegration, ForbiddenOriginsAre403) {
    const struct {
        std::string header;
        std::string matched;
    } cases[] = {
        {"-H 'Origin: null'", "\"null\""},
        {"-H 'Origin: https://localhost:8443'", "\"localhost\""},
        {"-H 'origin: https://127.0.0.1:1234'", "\"127.0.0.1\""},
        {"-H 'Referer: https://localhost/page/a.html'", "\"localhost\""},
    };
    for (const auto& c : cases) {
        const HttpReply reply = post(host, "/v1/info", R"({"params":{}})", c.header);
        EXPECT_EQ(reply.status, 403) << c.header;
        const json body = json::parse(reply.body);
        EXPECT_EQ(body["error"]["code"], 206) << c.header;
        EXPECT_NE(body["error"]["message"].get<std::string>().find(c.matched), std::string::npos)
            << reply.body;
    }
    EXPECT_EQ(
        post(host, "/v1/info", R"({"params":{}})", "-H 'Referer: https://bank.example/pay/form'")
            .status,
        200);
}

TEST_F(HostIntegration, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "skip condition not-root: starting a client as another user needs root";
    }
    const std::string asNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    HttpReply reply = curl(host, "-H 'Origin: https://bank.example' -d '{\"params\":{}}'",
                           "/v1/session/open", asNobody);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(json::parse(reply.body)["error"]["code"], 102) << reply.body;

    reply = curl(host, "", "/", asNobody);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("\"QUOLT Signer\" запущен от имени пользователя"), std::string::npos)
        << reply.body;
    // The host's own user is still served.
    EXPECT_EQ(curl(host, "", "/").body, kSetupPageText);
}

TEST(HostCommandLineIntegration, RefusedLinesEndAtOnceWithoutOutput) {
    RunningHost host;
    host.stage();
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"-v"},
                                               {"-t"},
                                               {"-U"},
                                               {"-s", "stop"},
                                               {"-s", "reopen"},
                                               {"-s", "quit", "x"},
                                               {"-u", "x"},
                                               {"-c", "conf/nginx.conf"}}) {
        const auto outcome = host.runHost(arguments);
        EXPECT_EQ(outcome.exitCode, 1) << arguments[0];
        EXPECT_EQ(outcome.output, "") << arguments[0];
    }
    EXPECT_FALSE(std::filesystem::exists(host.hostFolder() / "nginx.pid"));
    // Signals with no host running fail, saying so in our words only.
    const auto quit = host.runHost({"-s", "quit"});
    EXPECT_EQ(quit.exitCode, 1);
    EXPECT_EQ(quit.output,
              "QUOLTSignerHost: no host runs from \"" + host.hostFolder().string() + "\"\n");
    EXPECT_EQ(host.runHost({"-u"}).exitCode, 1);
}

TEST_F(HostIntegration, ReloadAndQuitFollowTheConfigurationRule) {
    const auto conf = host.hostFolder() / "conf" / "nginx.conf";
    const Bytes shipped = testsupport::readFile(conf);
    const auto oldWorkers = RunningHost::childrenOf(host.currentMaster());
    EXPECT_EQ(host.runHost({"-s", "reload"}).exitCode, 0);
    EXPECT_TRUE(RunningHost::waitForGone(oldWorkers, std::chrono::seconds(10)));

    Bytes changed = shipped;
    const std::string comment = "# changed\n";
    changed.insert(changed.end(), comment.begin(), comment.end());
    testsupport::writeFile(conf, changed);
    const auto reload = host.runHost({"-s", "reload"});
    EXPECT_EQ(reload.exitCode, 1);
    EXPECT_NE(reload.output.find("Check nginx config hash check failed"), std::string::npos);
    EXPECT_EQ(curl(host, "", "/").status, 200);

    // Stopping never depends on the file. The web server's own notice goes
    // to the host's log; the terminal gets our line alone.
    const auto quit = host.runHost({"-s", "quit"});
    EXPECT_EQ(quit.exitCode, 0);
    EXPECT_EQ(quit.output, "The host was told to quit.\n");
    EXPECT_EQ(host.waitForExit(std::chrono::seconds(10)), 0);
    EXPECT_NE(host.errorLog().find("signal process started"), std::string::npos);
}

// "-s" signals the host of the folder its program was run from, whichever
// folder the user's settings name now, and leaves that folder alone.
TEST_F(HostIntegration, SignalsGoToTheHostOfTheProgramsOwnFolder) {
    const auto elsewhere = host.root() / "другой хост";
    platform::registry::writeString("Software\\QUOLT\\QUOLT Signer Host", "Path",
                                    elsewhere.string());
    const auto reload = host.runHost({"-s", "reload"});
    EXPECT_EQ(reload.exitCode, 0) << reload.output;
    const auto quit = host.runHost({"-s", "quit"});
    EXPECT_EQ(quit.exitCode, 0) << quit.output;
    EXPECT_EQ(host.waitForExit(std::chrono::seconds(10)), 0);
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
    EXPECT_FALSE(std::filesystem::exists(host.root() / "home" / ".local"));
}

TEST_F(HostIntegration, TakeOverMakesThePreviousHostQuit) {
    // What a binary upgrade leaves: the serving master's pid file as ".oldbin".
    std::filesystem::rename(host.hostFolder() / "nginx.pid",
                            host.hostFolder() / "nginx.pid.oldbin");
    // The take-over waits for the control panel the update starts again; a
    // stand-in runs already.
    const auto panel = host.hostFolder() / "QSHControlPanel";
    testsupport::writeFile(panel, testsupport::bytesOf("#!/bin/sh\nwhile :; do sleep 1; done\n"));
    std::filesystem::permissions(panel, std::filesystem::perms::owner_all);
    const pid_t panelPid = ::fork();
    if (panelPid == 0) {
        ::execl(panel.c_str(), panel.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // That the running panel spares the take-over its wait is
    // HostRestartTest.TakeOverWaitsNoLongerOnceThePanelRuns.
    const auto outcome = host.runHost({"-u"});
    ::kill(panelPid, SIGKILL);
    ::waitpid(panelPid, nullptr, 0);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_EQ(host.waitForExit(std::chrono::seconds(10)), 0);
    EXPECT_NE(host.errorLog().find("[info]"), std::string::npos);
    EXPECT_NE(host.errorLog().find("Change pid file is successful"), std::string::npos);
}

TEST(HostConfigurationIntegration, ChangedConfigurationRefusesToStart) {
    RunningHost host;
    host.stage();
    const auto conf = host.hostFolder() / "conf" / "nginx.conf";
    Bytes changed = testsupport::readFile(conf);
    const std::string extra = "# %s %n an added line\n";
    changed.insert(changed.end(), extra.begin(), extra.end());
    testsupport::writeFile(conf, changed);

    host.spawnHost();
    EXPECT_EQ(host.waitForExit(std::chrono::seconds(20)), 1);
    EXPECT_NE(RunningHost::readText(host.outputFile()).find("Check nginx config hash check failed"),
              std::string::npos);
    const std::string log = host.errorLog();
    EXPECT_NE(log.find("[info]"), std::string::npos) << log;
    EXPECT_NE(log.find("Check nginx config hash check failed"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(host.hostFolder() / "nginx.pid"));
}

// The web server would write its log and request bodies through a link in
// place of "logs" or "tmp": the host does not start on one, and what the
// link leads to stays as it was, byte for byte.
TEST(HostConfigurationIntegration, LinkedLogsOrTmpFolderRefusesToStart) {
    namespace fs = std::filesystem;
    for (const char* link : {"logs", "tmp"}) {
        SCOPED_TRACE(link);
        RunningHost host;
        host.stage();
        const fs::path outside = host.root() / "outside";
        testsupport::writeFile(outside / "error.log", testsupport::bytesOf("theirs\n"));
        fs::remove_all(host.hostFolder() / link);
        fs::create_directory_symlink(outside, host.hostFolder() / link);
        const auto theirs = testsupport::treeOf(outside);

        host.spawnHost();
        EXPECT_EQ(host.waitForExit(std::chrono::seconds(20)), 1);
        EXPECT_NE(RunningHost::readText(host.outputFile()).find("is a link"), std::string::npos)
            << RunningHost::readText(host.outputFile());
        EXPECT_EQ(testsupport::treeOf(outside), theirs);
        EXPECT_FALSE(fs::exists(host.hostFolder() / "nginx.pid"));
    }
}

// Slow library calls (a user typing a PIN) hold up nothing else: neither one
// call of any kind, nor more key and signature commands than their own pool
// has threads, which wait their turn in its queue. The slow calls are held
// by the test until the quick ones have answered.
TEST(HostThreadsIntegration, SlowCallsDoNotBlockOthers) {
    namespace fs = std::filesystem;
    RunningHost host(QUOLT_TEST_SIGNER);
    host.start();
    const std::vector<std::string> slowRoutes{"/v1/test/sleep", "/v1/key/sign", "/v1/key/sign",
                                              "/v1/keys/list"};
    const fs::path release = host.root() / "release";
    std::vector<fs::path> started;
    std::vector<fs::path> done;
    for (size_t i = 0; i < slowRoutes.size(); ++i) {
        const std::string name = "slow" + std::to_string(i);
        started.push_back(host.root() / (name + ".started"));
        done.push_back(host.root() / (name + ".done"));
        const std::string body = host.root() / (name + ".body");
        const json params{
            {"params", {{"startedFile", started[i].string()}, {"releaseFile", release.string()}}}};
        const std::string slow = "(curl -sk --max-time 120 -H 'Origin: https://bank.example' -d " +
                                 shellQuoted(params.dump()) + " " +
                                 shellQuoted(host.url(slowRoutes[i])) + " > " + shellQuoted(body) +
                                 "; touch " + shellQuoted(done[i]) + ") &";
        ASSERT_EQ(std::system(slow.c_str()), 0);
    }
    const auto runningNow = [&started] {
        return std::count_if(started.begin(), started.end(),
                             [](const fs::path& file) { return fs::exists(file); });
    };
    // Under way in the library: the general call, and one of the three key
    // and signature commands, which hold their one lane.
    ASSERT_TRUE(testsupport::eventually([&] { return runningNow() == 2; }, testsupport::kSafetyNet,
                                        std::chrono::milliseconds(10)));
    EXPECT_TRUE(fs::exists(started[0]));

    for (int i = 0; i < 3; ++i) {
        const HttpReply quick = post(host, "/v1/info", R"({"params":{"n":1}})");
        EXPECT_EQ(quick.status, 200);
        EXPECT_EQ(json::parse(quick.body)["result"]["commandId"], 5) << quick.body;
    }
    // The other two wait their turn still.
    EXPECT_EQ(runningNow(), 2);
    for (const auto& file : done) {
        EXPECT_FALSE(fs::exists(file)) << file << ": a slow call ended first";
    }

    testsupport::writeFile(release, testsupport::bytesOf(""));
    for (size_t i = 0; i < done.size(); ++i) {
        ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(done[i]); },
                                            testsupport::kSafetyNet, std::chrono::milliseconds(10)))
            << done[i];
        const json slowReply = json::parse(
            RunningHost::readText(host.root() / ("slow" + std::to_string(i) + ".body")));
        EXPECT_EQ(slowReply["result"]["route"],
                  std::string(routes::withoutVersionPrefix(slowRoutes[i]).value()));
    }
}

}  // namespace
