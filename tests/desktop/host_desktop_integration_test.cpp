// A page signs through the running host while a person types the password
// into the dialog on the desktop the host was started on: only the host has
// that display in its environment.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "host/integration/host_requests.h"
#include "host/integration/running_host.h"
#include "signer/ui/sealed_path.h"
#include "tests/support/fixture_key_store.h"
#include "tests/support/xvfb_display.h"

namespace {

using nlohmann::json;
using testsupport::FixtureKeyStore;
using testsupport::shellQuoted;

// The host started with the private display in its environment.
void startOnDisplay(hosttest::RunningHost& host, const testsupport::XvfbDisplay& xvfb) {
    testsupport::ScopedEnvironment display("DISPLAY", xvfb.display());
    testsupport::ScopedEnvironment wayland("WAYLAND_DISPLAY", std::nullopt);
    testsupport::ScopedEnvironment accessibility("NO_AT_BRIDGE", "1");
    host.start();
}

// A page's request from the origin, answered with 200.
// How long the tests of many windows wait for one to open or for an answer:
// a safety net only, far above what a loaded machine takes.
constexpr std::chrono::seconds kWindowWait{600};

json postAs(hosttest::RunningHost& host, const std::string& route, const json& body,
            const std::string& origin,
            std::chrono::seconds timeLimit = hosttest::kRequestTimeLimit) {
    const auto reply = hosttest::post(host, route, body.dump(),
                                      "-H " + shellQuoted("Origin: " + origin), timeLimit);
    EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
    return json::parse(reply.body, nullptr, false);
}

TEST(HostDesktopIntegration, PasswordTypedIntoTheHostsDialogSigns) {
    testsupport::XvfbDisplay xvfb;
    hosttest::RunningHost host;
    const auto folder = host.root() / "keys";
    FixtureKeyStore store(folder);
    const std::string sealed = encryptPath(store.storePath().string(), hosttest::kPageOrigin);
    startOnDisplay(host, xvfb);
    std::string sessionId;
    const auto call = [&](const std::string& route, const json& params) {
        const auto reply =
            hosttest::post(host, route, json{{"params", params}, {"sessionId", sessionId}}.dump());
        EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    };
    sessionId = call("/v1/session/open", {{"isUMarv", false}})["sessionId"].get<std::string>();
    call("/v1/keystores/current/set", {{"type", 1}, {"id", sealed}});
    call("/v1/keys/current/set", {{"keyAlias", FixtureKeyStore::kAlias}});

    const Bytes content = testsupport::bytesOf("Платёжное поручение № 21");
    auto signing = hosttest::sendLater(host, [&] {
        return call("/v1/key/sign", {{"dataForSign", utils::toHex(content)}, {"attached", true}});
    });
    const std::string window = xvfb.waitWindow("QUOLT Signer");
    ASSERT_FALSE(window.empty()) << "no password dialog on the host's display";
    xvfb.type(window, FixtureKeyStore::kPassword, "Return");
    ASSERT_EQ(signing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const json signedReply = signing.get();
    ASSERT_TRUE(signedReply["result"].is_string()) << signedReply.dump();

    testsupport::writeFile(folder / "signature.p7s",
                           utils::fromHex(signedReply["result"].get<std::string>()));
    const auto verified = testsupport::runCommand(
        "OPENSSL_CONF=/dev/null openssl cms -verify -engine gost -binary -inform DER -in " +
        shellQuoted(folder / "signature.p7s") + " -CAfile " + shellQuoted(store.certificatePath()) +
        " -out " + shellQuoted(folder / "out.bin") + " 2>&1");
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_EQ(testsupport::readFile(folder / "out.bin"), content);
}

// The dialog programs running on the display: every window is one. A
// dialog may end between two reads of its files.
int dialogProgramsOn(const std::string& display) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            testsupport::readProcessFile(entry.path() / "comm") != "quolt-dialogs\n") {
            continue;
        }
        const std::string environment = testsupport::readProcessFile(entry.path() / "environ");
        if (environment.find(std::string("DISPLAY=") + display + '\0') != std::string::npos) {
            ++count;
        }
    }
    return count;
}

TEST(HostDesktopIntegration, OnePagesWindowsLeaveEveryOtherSiteAnswered) {
    testsupport::XvfbDisplay xvfb;
    hosttest::RunningHost host;
    startOnDisplay(host, xvfb);
    const auto call = [&](const std::string& route, const json& body, const std::string& origin) {
        return postAs(host, route, body, origin, hosttest::kWindowRequestTimeLimit);
    };
    const std::string page = hosttest::kPageOrigin;
    const std::string other = "https://other.example";
    const std::string pageSession =
        call("/v1/session/open", {{"params", json::object()}}, page)["sessionId"];

    // Twelve choosers at once: one stands at a time, and each of the others
    // opens when the one before it ends.
    std::vector<hosttest::RequestInFlight<json>> choosers;
    for (int i = 0; i < 12; ++i) {
        choosers.push_back(hosttest::sendLater(host, [&] {
            return call("/v1/gui/select_file",
                        {{"params", {{"title", "Twelve"}}}, {"sessionId", pageSession}}, page);
        }));
    }
    const std::string chooser = xvfb.waitWindow("Twelve");
    ASSERT_FALSE(chooser.empty()) << "no chooser on the host's display";

    // Another site is served while the page's chooser stands.
    std::string otherSession;
    for (const char* route : {"/v1/info", "/v1/session/open", "/v1/session/ping"}) {
        const json answer =
            call(route, {{"params", json::object()}, {"sessionId", otherSession}}, other);
        EXPECT_FALSE(answer.contains("error")) << route << ": " << answer.dump();
        if (answer.contains("sessionId")) {
            otherSession = answer["sessionId"];
        }
    }
    std::string standing = chooser;
    for (int closed = 1; closed <= 12; ++closed) {
        ASSERT_TRUE(xvfb.closeWithKey(standing));
        if (closed < 12) {
            standing = xvfb.waitWindow("Twelve");
            ASSERT_FALSE(standing.empty()) << "chooser " << closed + 1 << " never opened";
        }
    }
    for (auto& reply : choosers) {
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(reply.get()["result"].is_object());
    }

    // A hundred certificate windows asked for: one opens.
    const auto made = testsupport::runCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj /CN=window-test "
        "-days 2 -outform DER -out " +
        shellQuoted(host.root() / "window-test.der") + " 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string x509 = utils::toHex(testsupport::readFile(host.root() / "window-test.der"));
    int shown = 0;
    for (int i = 0; i < 100; ++i) {
        const json answer = call("/v1/gui/show_certificate_info",
                                 {{"params", {{"x509", x509}}}, {"sessionId", pageSession}}, page);
        shown += answer.contains("error") ? 0 : 1;
    }
    EXPECT_EQ(shown, 1);
    const std::string certificate = xvfb.waitWindow("window-test");
    ASSERT_FALSE(certificate.empty());
    EXPECT_EQ(dialogProgramsOn(xvfb.display()), 1);
}

// Six sites each with a chooser standing: more windows than the host has
// threads for the requests that show none. A seventh site is answered at
// once, and its own chooser opens beside the others.
TEST(HostDesktopIntegration, ManySitesWindowsLeaveEveryOtherRequestAnswered) {
    testsupport::XvfbDisplay xvfb;
    hosttest::RunningHost host;
    startOnDisplay(host, xvfb);
    const auto call = [&](const std::string& route, const json& body, const std::string& origin) {
        return postAs(host, route, body, origin);
    };
    const auto siteOf = [](int i) { return "https://site" + std::to_string(i) + ".example"; };
    const auto chooseOn = [&](int i) {
        const std::string site = siteOf(i);
        const std::string session =
            call("/v1/session/open", {{"params", json::object()}}, site)["sessionId"];
        // A chooser stands until the end of the test, however long the
        // machine takes to get there.
        return hosttest::sendLater(host, [&host, site, session, i] {
            return postAs(
                host, "/v1/gui/select_file",
                {{"params", {{"title", "Chooser " + std::to_string(i)}}}, {"sessionId", session}},
                site, kWindowWait);
        });
    };
    constexpr int kSites = 6;
    std::vector<hosttest::RequestInFlight<json>> choosers;
    std::vector<std::string> windows;
    for (int i = 0; i < kSites; ++i) {
        choosers.push_back(chooseOn(i));
        windows.push_back(xvfb.waitWindow("Chooser " + std::to_string(i)));
        ASSERT_FALSE(windows.back().empty()) << "no chooser of " << siteOf(i);
    }

    const std::string further = siteOf(kSites);
    std::string session;
    for (const char* route :
         {"/v1/info", "/v1/session/open", "/v1/session/ping", "/v1/cryptotypes/list"}) {
        const json answer =
            call(route, {{"params", json::object()}, {"sessionId", session}}, further);
        // Answered while every chooser still stands: their windows hold up no
        // other server. Had the call waited for them, they would have ended
        // (unanswered windows end as cancelled) before it.
        EXPECT_TRUE(std::none_of(choosers.begin(), choosers.end(),
                                 [](hosttest::RequestInFlight<json>& chooser) {
                                     return chooser.wait_for(std::chrono::seconds(0)) ==
                                            std::future_status::ready;
                                 }))
            << route;
        EXPECT_FALSE(answer.contains("error")) << route << ": " << answer.dump();
        if (answer.contains("sessionId")) {
            session = answer["sessionId"];
        }
    }
    choosers.push_back(chooseOn(kSites));
    windows.push_back(xvfb.waitWindow("Chooser " + std::to_string(kSites)));
    EXPECT_FALSE(windows.back().empty()) << "no chooser of " << further;

    for (const auto& window : windows) {
        if (!window.empty()) {
            EXPECT_TRUE(xvfb.closeWithKey(window));
        }
    }
    for (auto& chooser : choosers) {
        ASSERT_EQ(chooser.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(chooser.get()["result"].is_object());
    }
}

// As many sites with a chooser standing as the host has threads for windows:
// a further site's file-store requests that ask nothing do not queue behind
// them. Each is awaited as the event it is; no time is measured.
TEST(HostDesktopIntegration, SitesWindowsOnEveryWindowThreadLeaveAnotherSitesFilesAnswered) {
    testsupport::XvfbDisplay xvfb;
    hosttest::RunningHost host;
    startOnDisplay(host, xvfb);
    // Every request may wait for a window, which this test closes itself.
    const auto call = [&](const std::string& route, const json& body, const std::string& origin) {
        return postAs(host, route, body, origin, hosttest::kWindowRequestTimeLimit);
    };

    // The further site's folder, allowed by the user before the windows
    // open.
    const std::string files = "https://files.example";
    const std::string filesSession =
        call("/v1/session/open", {{"params", json::object()}}, files)["sessionId"];
    const std::filesystem::path exchange = host.root() / "exchange";
    std::filesystem::create_directories(exchange);
    testsupport::writeFile(exchange / "kept.txt", testsupport::bytesOf("kept"));
    auto allowed = hosttest::sendLater(host, [&] {
        return call("/v1/files/find",
                    {{"params", {{"propertyKey", "dir"}, {"propertyValue", exchange.string()}}},
                     {"sessionId", filesSession}},
                    files);
    });
    const std::string question = xvfb.waitWindow("Доступ к операции", kWindowWait);
    ASSERT_FALSE(question.empty()) << "no question on the host's display";
    xvfb.type(question, "", "alt+y");
    ASSERT_EQ(allowed.wait_for(kWindowWait), std::future_status::ready);
    const json listed = json::array({{{"name", "kept.txt"}, {"size", "4"}}});
    ASSERT_EQ(allowed.get()["result"], listed);

    constexpr int kSites = 16;  // the windows pool's threads
    std::vector<hosttest::RequestInFlight<json>> choosers;
    std::vector<std::string> windows;
    for (int i = 0; i < kSites; ++i) {
        const std::string site = "https://window" + std::to_string(i) + ".example";
        const std::string session =
            call("/v1/session/open", {{"params", json::object()}}, site)["sessionId"];
        choosers.push_back(hosttest::sendLater(host, [&call, site, session, i] {
            return call(
                "/v1/gui/select_file",
                {{"params", {{"title", "Chooser " + std::to_string(i)}}}, {"sessionId", session}},
                site);
        }));
        windows.push_back(xvfb.waitWindow("Chooser " + std::to_string(i), kWindowWait));
        ASSERT_FALSE(windows.back().empty()) << "no chooser of " << site;
    }

    auto found = hosttest::sendLater(host, [&] {
        return call("/v1/files/find",
                    {{"params", {{"propertyKey", "dir"}}}, {"sessionId", filesSession}}, files);
    });
    auto read = hosttest::sendLater(host, [&] {
        return call("/v1/files/read",
                    {{"params", {{"propertyKey", "dir"}, {"entries", {"kept.txt"}}}},
                     {"sessionId", filesSession}},
                    files);
    });
    // Safety nets only: both are answered while every chooser still stands.
    ASSERT_EQ(found.wait_for(kWindowWait), std::future_status::ready);
    ASSERT_EQ(read.wait_for(kWindowWait), std::future_status::ready);
    EXPECT_EQ(found.get()["result"], listed);
    const json packed = read.get();
    EXPECT_TRUE(packed["result"].is_string()) << packed.dump();
    for (auto& chooser : choosers) {
        EXPECT_EQ(chooser.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }

    for (const auto& window : windows) {
        EXPECT_TRUE(xvfb.closeWithKey(window));
    }
    for (auto& chooser : choosers) {
        ASSERT_EQ(chooser.wait_for(kWindowWait), std::future_status::ready);
        EXPECT_TRUE(chooser.get()["result"].is_object());
    }
}

// Three sites each with a password prompt standing, more than the crypto
// commands once had threads: another site's digest, key-store list and random
// bytes are answered while they stand, and each prompt closed with Escape
// answers its own page as cancelled.
TEST(HostDesktopIntegration, PasswordPromptsOfSeveralSitesLeaveAnotherSitesCryptoAnswered) {
    testsupport::XvfbDisplay xvfb;
    hosttest::RunningHost host;
    constexpr int kSites = 3;
    std::deque<FixtureKeyStore> stores;
    for (int i = 0; i < kSites; ++i) {
        stores.emplace_back(host.root() / ("keys" + std::to_string(i)));
    }
    startOnDisplay(host, xvfb);
    const auto call = [&host](const std::string& route, const json& params,
                              const std::string& origin, const std::string& session) {
        return postAs(host, route, {{"params", params}, {"sessionId", session}}, origin,
                      hosttest::kWindowRequestTimeLimit);
    };
    std::vector<hosttest::RequestInFlight<json>> signing;
    for (int i = 0; i < kSites; ++i) {
        const std::string site = "https://signer" + std::to_string(i) + ".example";
        const std::string session =
            call("/v1/session/open", {{"isUMarv", false}}, site, "")["sessionId"];
        call("/v1/keystores/current/set",
             {{"type", 1}, {"id", encryptPath(stores[i].storePath().string(), site)}}, site,
             session);
        call("/v1/keys/current/set", {{"keyAlias", FixtureKeyStore::kAlias}}, site, session);
        signing.push_back(hosttest::sendLater(host, [&call, site, session] {
            return call("/v1/key/sign", {{"dataForSign", "616263"}}, site, session);
        }));
    }
    std::vector<std::string> prompts;
    const auto deadline = std::chrono::steady_clock::now() + kWindowWait;
    while (prompts.size() < kSites && std::chrono::steady_clock::now() < deadline) {
        testsupport::settle(std::chrono::milliseconds(100));
        prompts = xvfb.visibleWindows("QUOLT Signer");
    }
    ASSERT_EQ(prompts.size(), static_cast<size_t>(kSites)) << "the password prompts did not open";

    const std::string other = "https://other.example";
    auto answered = hosttest::sendLater(host, [&] {
        std::vector<json> answers;
        const std::string session =
            call("/v1/session/open", json::object(), other, "")["sessionId"];
        answers.push_back(call(
            "/v1/digest", {{"algorithmOid", "1.2.643.2.2.9"}, {"data", "616263"}}, other, session));
        answers.push_back(call("/v1/keystores/list", {{"type", 0}}, other, session));
        answers.push_back(call("/v1/random/get", {{"countBytes", 16}}, other, session));
        return answers;
    });
    const bool whileStanding = answered.wait_for(kWindowWait) == std::future_status::ready;
    EXPECT_TRUE(whileStanding) << "another site's requests waited for the prompts";

    for (const auto& prompt : prompts) {
        EXPECT_TRUE(xvfb.closeWithKey(prompt));
    }
    for (auto& reply : signing) {
        ASSERT_EQ(reply.wait_for(kWindowWait), std::future_status::ready);
        EXPECT_EQ(reply.get()["error"]["code"], 325);
    }
    // The token list asks the machine's PC/SC daemon, which the host's
    // worker reaches whatever the test's environment says; a card test
    // beside this one may hold its reader, so that answer only must not be
    // the refusal of a site that waits behind another's window.
    const std::vector<json> answers = answered.get();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_FALSE(answers[0].contains("error")) << answers[0].dump();
    EXPECT_NE(answers[1].value("/error/code"_json_pointer, 0), 200) << answers[1].dump();
    EXPECT_FALSE(answers[2].contains("error")) << answers[2].dump();
}

}  // namespace
