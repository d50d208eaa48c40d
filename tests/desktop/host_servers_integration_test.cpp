// Through the running host on a private display: what one server's pages
// hold, however many origins they come from, never holds up another server,
// and a page's own requests wait behind its prompt instead of failing.

#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "host/integration/host_requests.h"
#include "host/integration/running_host.h"
#include "signer/ui/sealed_path.h"
#include "tests/support/fixture_key_store.h"
#include "tests/support/xvfb_display.h"

namespace host_servers_integration_test {

namespace {

using nlohmann::json;
using testsupport::FixtureKeyStore;
using testsupport::shellQuoted;

constexpr const char* kPromptTitle = "QUOLT Signer";
// Far above any load: only a request that was never answered reaches it.
constexpr auto kSafetyNet = std::chrono::seconds(120);

class HostServersIntegration : public ::testing::Test {
protected:
    void SetUp() override { startHost(); }

    // Restarts the host with these host settings (registry values).
    void restartWith(const std::vector<std::pair<std::string, std::string>>& settings) {
        host_.stop();
        for (const auto& [name, value] : settings) {
            platform::registry::writeString(kHostSettingsKey, name, value);
        }
        startHost();
    }

    void startHost() {
        testsupport::ScopedEnvironment display("DISPLAY", xvfb_.display());
        testsupport::ScopedEnvironment wayland("WAYLAND_DISPLAY", std::nullopt);
        testsupport::ScopedEnvironment accessibility("NO_AT_BRIDGE", "1");
        host_.start();
    }

    json call(const std::string& route, const json& params, const std::string& origin,
              const std::string& session = "") {
        const auto until = std::chrono::steady_clock::now() + kSafetyNet;
        for (;;) {
            // Requests wait behind prompts on purpose.
            const auto reply = hosttest::post(
                host_, route, json{{"params", params}, {"sessionId", session}}.dump(),
                "-H " + shellQuoted("Origin: " + origin), hosttest::kWindowRequestTimeLimit);
            EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
            json answer = json::parse(reply.body, nullptr, false);
            if (!asksAgain_.contains(origin) || !toldTooManyWait(answer) ||
                std::chrono::steady_clock::now() >= until) {
                return answer;
            }
            // What the text tells a page to do: ask again a moment later.
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }

    static bool toldTooManyWait(const json& reply) {
        const std::string tooManyWait = libraryMessages.textIn("QS-006019", kLanguageRussian);
        return reply.is_object() && reply.contains("error") &&
               reply["error"].value("message", "") == tooManyWait;
    }

    hosttest::RequestInFlight<json> callLater(const std::string& route, const json& params,
                                              const std::string& origin,
                                              const std::string& session = "") {
        return {host_, [=, this] { return call(route, params, origin, session); }};
    }

    std::unique_ptr<hosttest::LeavingClient> leavingCall(const std::string& route,
                                                         const json& params,
                                                         const std::string& origin,
                                                         const std::string& session) {
        const auto body = host_.root() / ("leaving-" + std::to_string(++held_) + ".json");
        testsupport::writeFile(
            body, testsupport::bytesOf(json{{"params", params}, {"sessionId", session}}.dump()));
        return std::make_unique<hosttest::LeavingClient>(
            "-H " + shellQuoted("Origin: " + origin) +
                " -H 'Content-Type: application/json' --data-binary @" + shellQuoted(body) + " " +
                shellQuoted(host_.url(route)),
            host_.root() / ("reply-" + std::to_string(held_) + ".json"));
    }

    size_t heldConnections() const { return hosttest::heldConnections(host_); }

    bool waitHeldConnections(size_t count) const {
        return hosttest::waitHeldConnections(host_, count, kSafetyNet);
    }

    // A request that stands until the host stops: whatever it gets then (an
    // empty reply, the service's end) is no failure.
    hosttest::RequestInFlight<void> holdLater(const std::string& route, const json& params,
                                              const std::string& origin,
                                              const std::string& session) {
        const auto body = host_.root() / ("held-" + std::to_string(++held_) + ".json");
        testsupport::writeFile(
            body, testsupport::bytesOf(json{{"params", params}, {"sessionId", session}}.dump()));
        const std::string command =
            "curl -sSk --max-time " + std::to_string(hosttest::kWindowRequestTimeLimit.count()) +
            " -o /dev/null -H " + shellQuoted("Origin: " + origin) +
            " -H 'Content-Type: application/json' --data-binary @" + shellQuoted(body) + " " +
            shellQuoted(host_.url(route)) + " 2>/dev/null";
        return {host_, [command] { (void)testsupport::runCommand(command); }};
    }

    std::string openSession(const std::string& origin) {
        const json opened = call("/v1/session/open", {{"isUMarv", false}}, origin);
        EXPECT_TRUE(opened.contains("sessionId")) << opened.dump();
        return opened.value("sessionId", "");
    }

    // A session of the origin with the store's key selected, its password
    // not yet given.
    std::string sessionWithKey(const std::string& origin, const FixtureKeyStore& store) {
        const std::string session = openSession(origin);
        call("/v1/keystores/current/set",
             {{"type", 1}, {"id", encryptPath(store.storePath().string(), origin)}}, origin,
             session);
        call("/v1/keys/current/set", {{"keyAlias", FixtureKeyStore::kAlias}}, origin, session);
        return session;
    }

    std::set<std::string> windowsTitled(const std::string& title) const {
        const std::vector<std::string> windows = xvfb_.visibleWindows(title);
        return {windows.begin(), windows.end()};
    }

    // Waits until count windows of the title stand.
    bool waitWindows(const std::string& title, size_t count) const {
        const auto until = std::chrono::steady_clock::now() + kSafetyNet;
        while (windowsTitled(title).size() != count) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            testsupport::settle(std::chrono::milliseconds(100));
        }
        return true;
    }

    // Waits until a window of the title that is not among known stands.
    std::string waitNewWindow(const std::string& title, const std::set<std::string>& known) const {
        const auto until = std::chrono::steady_clock::now() + kSafetyNet;
        while (std::chrono::steady_clock::now() < until) {
            for (const std::string& window : windowsTitled(title)) {
                if (known.count(window) == 0) {
                    return window;
                }
            }
            testsupport::settle(std::chrono::milliseconds(100));
        }
        return {};
    }

    // The signature verifies with OpenSSL against the fixture's certificate.
    void expectVerifies(const json& reply, const FixtureKeyStore& store, const std::string& name) {
        ASSERT_TRUE(reply.contains("result") && reply["result"].is_string()) << reply.dump();
        const auto file = host_.root() / (name + ".p7s");
        testsupport::writeFile(file, utils::fromHex(reply["result"].get<std::string>()));
        const auto verified = testsupport::runCommand(
            "OPENSSL_CONF=/dev/null openssl cms -verify -engine gost -binary -inform DER -in " +
            shellQuoted(file) + " -CAfile " + shellQuoted(store.certificatePath()) +
            " -out /dev/null 2>&1");
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
    }

    static bool ready(hosttest::RequestInFlight<json>& reply) {
        return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    static json await(hosttest::RequestInFlight<json>& reply) {
        if (reply.wait_for(kSafetyNet) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return json();
        }
        return reply.get();
    }

    testsupport::XvfbDisplay xvfb_;
    hosttest::RunningHost host_;
    int held_ = 0;
    // Origins whose pages ask again when told that too many requests wait,
    // as the text tells them to (a bank's page beside a crowd).
    std::set<std::string> asksAgain_;
};

// A page signs three documents at once with a key whose password it does not
// know: one prompt, three signatures. A second tab of the site asks only once
// the first tab's prompt has ended.
TEST_F(HostServersIntegration, APagesParallelSignaturesWaitForItsOnePromptAndATabsPromptFollows) {
    const std::string page = hosttest::kPageOrigin;
    const FixtureKeyStore store(host_.root() / "keys");
    const FixtureKeyStore tabStore(host_.root() / "tab-keys");
    const std::string session = sessionWithKey(page, store);
    const std::string tab = sessionWithKey(page, tabStore);
    const json document = {{"dataForSign", utils::toHex(testsupport::bytesOf("Счёт № 7"))},
                           {"attached", true}};

    std::vector<hosttest::RequestInFlight<json>> signing;
    for (int i = 0; i < 3; ++i) {
        signing.push_back(callLater("/v1/key/sign", document, page, session));
    }
    const std::string prompt = waitNewWindow(kPromptTitle, {});
    ASSERT_FALSE(prompt.empty()) << "no password prompt";
    auto tabSigning = callLater("/v1/key/sign", document, page, tab);
    xvfb_.type(prompt, FixtureKeyStore::kPassword, "Return");
    ASSERT_TRUE(xvfb_.waitWindowGone(prompt));
    // The three are answered with the key the prompt unlocked: had any of
    // them asked again, it would wait for a window nobody answers.
    for (size_t i = 0; i < signing.size(); ++i) {
        expectVerifies(await(signing[i]), store, "page" + std::to_string(i));
    }

    // A window id may come again once its window is gone.
    const std::string tabPrompt = waitNewWindow(kPromptTitle, {});
    ASSERT_FALSE(tabPrompt.empty())
        << "the second tab's prompt never appeared; its request "
        << (ready(tabSigning) ? "was answered " + tabSigning.get().dump() : "still waits");
    xvfb_.type(tabPrompt, FixtureKeyStore::kPassword, "Return");
    expectVerifies(await(tabSigning), tabStore, "tab");
}

// Two crowds, each one server of sixteen origins (subdomains of one
// registrable domain; IPv6 literals of one /64), hold all they can at once:
// sessions beyond the table's size, a signature and a chooser per origin,
// parallel reads of a large file. Another server is answered meanwhile and
// keeps every session it had.
TEST_F(HostServersIntegration, TwoCrowdsOfOriginsLeaveAnotherServerAnswered) {
    std::vector<std::string> crowd;
    for (int i = 0; i < 16; ++i) {
        crowd.push_back("https://s" + std::to_string(i) + ".crowd.example");
        crowd.push_back("http://[2001:db8::" + std::to_string(i + 1) + "]");
    }
    const std::string bank = "https://online.bank.example";
    const FixtureKeyStore bankStore(host_.root() / "bank-keys");
    const FixtureKeyStore crowdStore(host_.root() / "crowd-keys");
    std::vector<std::string> bankSessions;
    for (int i = 0; i < 3; ++i) {
        bankSessions.push_back(openSession(bank));
    }

    // The first crowd's folder, allowed by the user, with a large file.
    const std::filesystem::path exchange = host_.root() / "exchange";
    std::filesystem::create_directories(exchange);
    ASSERT_EQ(testsupport::runCommand("head -c 67108864 /dev/urandom >" +
                                      shellQuoted(exchange / "large.bin"))
                  .exitCode,
              0);
    const std::string reader = crowd[0];
    const std::string readerSession = openSession(reader);
    auto allowed =
        callLater("/v1/files/find", {{"propertyKey", "dir"}, {"propertyValue", exchange.string()}},
                  reader, readerSession);
    const std::string question = xvfb_.waitWindow("Доступ к операции");
    ASSERT_FALSE(question.empty()) << "no question on the host's display";
    xvfb_.type(question, "", "alt+y");
    ASSERT_TRUE(await(allowed)["result"].is_array());

    // Sessions beyond the table's size, in one curl, each from an origin of
    // its own in the /64: as sites they are many, as a server one.
    const auto config = host_.root() / "sessions.curl";
    {
        // Options start anew after each "next": every request names its own.
        std::ostringstream lines;
        for (int i = 0; i < 1200; ++i) {
            lines << (i > 0 ? "next\n" : "") << "insecure\nsilent\n"
                  << "url = \"" << host_.url("/v1/session/open") << "\"\n"
                  << "header = \"Origin: http://[2001:db8::" << std::hex << (i + 0x100) << std::dec
                  << "]\"\n"
                  << "header = \"Content-Type: application/json\"\n"
                  << "data = \"{\\\"params\\\":{}}\"\n"
                  << "output = \"/dev/null\"\n";
        }
        testsupport::writeFile(config, testsupport::bytesOf(lines.str()));
    }
    ASSERT_EQ(testsupport::runCommand("curl --parallel -K " + shellQuoted(config)).exitCode, 0);

    // A signature (its prompt) and a chooser per origin, and eight reads.
    // The sessions are made first: once a crowd's prompt stands, even its
    // choice of a key waits behind it.
    std::vector<std::string> crowdSessions;
    for (const std::string& origin : crowd) {
        crowdSessions.push_back(sessionWithKey(origin, crowdStore));
    }
    std::vector<hosttest::RequestInFlight<void>> held;
    for (size_t i = 0; i < crowd.size(); ++i) {
        held.push_back(
            holdLater("/v1/key/sign", {{"dataForSign", "616263"}}, crowd[i], crowdSessions[i]));
    }
    // One prompt per crowd stands; the rest of each crowd waits behind it.
    std::set<std::string> prompts;
    prompts.insert(waitNewWindow(kPromptTitle, prompts));
    prompts.insert(waitNewWindow(kPromptTitle, prompts));
    ASSERT_EQ(prompts.count(""), 0u) << "the crowds' prompts did not open";
    for (size_t i = 0; i < crowd.size(); ++i) {
        held.push_back(holdLater("/v1/gui/select_file", {{"title", "Crowd chooser"}}, crowd[i],
                                 crowdSessions[i]));
    }
    for (int i = 0; i < 8; ++i) {
        held.push_back(holdLater("/v1/files/read",
                                 {{"propertyKey", "dir"}, {"entries", {"large.bin"}}}, reader,
                                 readerSession));
    }

    // The other server, while all of that stands.
    for (const std::string& session : bankSessions) {
        const json pinged = call("/v1/session/ping", json::object(), bank, session);
        EXPECT_FALSE(pinged.contains("error")) << "a session of the bank was evicted";
    }
    EXPECT_FALSE(call("/v1/info", json::object(), bank).contains("error"));
    const std::string bankSession = sessionWithKey(bank, bankStore);
    const json digest = call("/v1/digest", {{"algorithmOid", "1.2.643.2.2.9"}, {"data", "616263"}},
                             bank, bankSession);
    EXPECT_TRUE(digest.contains("result")) << digest.dump();
    auto bankSigning = callLater("/v1/key/sign", {{"dataForSign", "616263"}, {"attached", true}},
                                 bank, bankSession);
    const std::string bankPrompt = waitNewWindow(kPromptTitle, prompts);
    ASSERT_FALSE(bankPrompt.empty()) << "the bank's prompt did not open";
    xvfb_.type(bankPrompt, FixtureKeyStore::kPassword, "Return");
    expectVerifies(await(bankSigning), bankStore, "bank");
    auto bankChooser =
        callLater("/v1/gui/select_file", {{"title", "Bank chooser"}}, bank, bankSession);
    const std::string chooser = xvfb_.waitWindow("Bank chooser");
    ASSERT_FALSE(chooser.empty()) << "the bank's chooser did not open";
    EXPECT_TRUE(xvfb_.closeWithKey(chooser));
    EXPECT_TRUE(await(bankChooser)["result"].is_object());

    // The crowds' prompts still stand, and none of their choosers opened:
    // everything above went past them.
    for (const std::string& prompt : prompts) {
        EXPECT_TRUE(windowsTitled(kPromptTitle).count(prompt) == 1);
    }
    EXPECT_TRUE(windowsTitled("Crowd chooser").empty());
    host_.stop();
    for (auto& reply : held) {
        reply.wait();
    }
}

// A closed tab gives back what its request held: its place in the queue,
// its window or prompt (which closes), and its connection; the same site's
// next tab gets its window at once.
TEST_F(HostServersIntegration, AClosedTabGivesBackItsPlaceItsWindowAndItsConnection) {
    const FixtureKeyStore store(host_.root() / "keys");
    const std::string site = "https://shop.example";
    const std::string session = sessionWithKey(site, store);
    const size_t baseline = heldConnections();
    const struct {
        const char* name;
        const char* route;
        json params;
        const char* title;
    } cases[] = {
        {"a chooser", "/v1/gui/select_file", {{"title", "Leaving chooser"}}, "Leaving chooser"},
        {"a password prompt", "/v1/key/sign", {{"dataForSign", "616263"}}, kPromptTitle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto standing = leavingCall(c.route, c.params, site, session);
        const std::string window = xvfb_.waitWindow(c.title);
        ASSERT_FALSE(window.empty()) << "the window did not open";
        // The same site's next request waits behind the window.
        auto queued = leavingCall(c.route, c.params, site, session);
        ASSERT_TRUE(waitHeldConnections(baseline + 2));
        queued->leave();
        EXPECT_TRUE(waitHeldConnections(baseline + 1)) << "the queued request kept its connection";
        standing->leave();
        EXPECT_TRUE(xvfb_.waitWindowGone(window)) << "the window outlived its tab";
        EXPECT_TRUE(waitHeldConnections(baseline)) << "the request kept its connection";

        auto nextTab = callLater("/v1/gui/select_file", {{"title", "Next tab"}}, site, session);
        const std::string next = xvfb_.waitWindow("Next tab");
        ASSERT_FALSE(next.empty()) << "the next tab's window did not open";
        EXPECT_TRUE(xvfb_.closeWithKey(next));
        EXPECT_TRUE(await(nextTab)["result"].is_object());
    }
}

// All that waits is bounded in total (small here, by the host's setting):
// a crowd of servers, each with a chooser standing and more queued behind
// it, fills the bound twice, once with clients that leave and once with
// clients that stay; the bank's requests are answered both times.
TEST_F(HostServersIntegration, ACrowdFillingAllThatWaitsLeavesTheBankAnswered) {
    host_.stop();
    platform::registry::writeString(kHostSettingsKey, "WaitingRequests", "16");
    startHost();
    const std::string bank = "https://online.bank.example";
    const size_t baseline = heldConnections();
    for (const bool clientsLeave : {true, false}) {
        SCOPED_TRACE(clientsLeave ? "clients that leave" : "clients that stay");
        std::vector<std::unique_ptr<hosttest::LeavingClient>> crowd;
        std::vector<std::pair<std::string, std::string>> servers;
        for (int server = 0; server < 4; ++server) {
            const std::string origin = "https://crowd" + std::to_string(server) + ".example";
            const std::string session = openSession(origin);
            const std::string title = "Crowd chooser " + std::to_string(server);
            crowd.push_back(
                leavingCall("/v1/gui/select_file", {{"title", title}}, origin, session));
            ASSERT_FALSE(xvfb_.waitWindow(title).empty());
            servers.emplace_back(origin, session);
        }
        for (const auto& [origin, session] : servers) {
            for (int i = 0; i < 8; ++i) {
                crowd.push_back(leavingCall("/v1/gui/select_file", {{"title", "Crowd queued"}},
                                            origin, session));
            }
        }
        // Four choosers stand and sixteen more fill all that may wait; the
        // crowd's other choosers were refused (places that young never give
        // way) and their clients gone.
        ASSERT_TRUE(waitHeldConnections(baseline + 4 + 16));
        if (clientsLeave) {
            for (auto& client : crowd) {
                client->leave();
            }
            EXPECT_TRUE(waitHeldConnections(baseline));
        }
        // The bank asks again when told that too many requests wait: the
        // crowd's places, once a few seconds old, give way to it one by one.
        asksAgain_.insert(bank);
        EXPECT_FALSE(call("/v1/info", json::object(), bank).contains("error"));
        const std::string session = openSession(bank);
        const json digest = call(
            "/v1/digest", {{"algorithmOid", "1.2.643.2.2.9"}, {"data", "616263"}}, bank, session);
        EXPECT_TRUE(digest.contains("result")) << digest.dump();
    }
    host_.stop();
}

// A session of each origin, opened in parallel by one curl.
std::vector<std::string> sessionsOf(const hosttest::RunningHost& host,
                                    const std::vector<std::string>& origins,
                                    const std::string& name) {
    const auto folder = host.root() / name;
    std::filesystem::create_directories(folder);
    std::ostringstream lines;
    for (size_t i = 0; i < origins.size(); ++i) {
        lines << (i > 0 ? "next\n" : "") << "insecure\nsilent\n"
              << "url = \"" << host.url("/v1/session/open") << "\"\n"
              << "header = \"Origin: " << origins[i] << "\"\n"
              << "header = \"Content-Type: application/json\"\n"
              << "data = \"{\\\"params\\\":{}}\"\n"
              << "output = \"" << (folder / std::to_string(i)).string() << "\"\n";
    }
    testsupport::writeFile(folder / "sessions.curl", testsupport::bytesOf(lines.str()));
    (void)testsupport::runCommand("curl -s --parallel -K " + shellQuoted(folder / "sessions.curl") +
                                  " 2>&1");
    std::vector<std::string> sessions;
    for (size_t i = 0; i < origins.size(); ++i) {
        const Bytes reply = testsupport::readFile(folder / std::to_string(i));
        const json opened = json::parse(std::string(reply.begin(), reply.end()), nullptr, false);
        sessions.push_back(opened.is_object() ? opened.value("sessionId", "") : "");
        EXPECT_FALSE(sessions.back().empty()) << origins[i];
    }
    return sessions;
}

// A curl config that posts each origin's body to route, side by side, each
// on a connection of its own; the replies go to name-N in the host's folder
// name, or nowhere.
std::filesystem::path parallelPosts(const hosttest::RunningHost& host, const std::string& route,
                                    const std::vector<std::string>& origins,
                                    const std::vector<json>& params,
                                    const std::vector<std::string>& sessions,
                                    const std::string& name, bool keepReplies) {
    const auto folder = host.root() / name;
    std::filesystem::create_directories(folder);
    std::ostringstream lines;
    for (size_t i = 0; i < origins.size(); ++i) {
        const std::string body = json{{"params", params[i]}, {"sessionId", sessions[i]}}.dump();
        const std::string output =
            keepReplies ? (folder / (name + "-" + std::to_string(i))).string() : "/dev/null";
        lines << (i > 0 ? "next\n" : "") << "insecure\nsilent\n"
              << "url = \"" << host.url(route) << "\"\n"
              << "header = \"Origin: " << origins[i] << "\"\n"
              << "header = \"Content-Type: application/json\"\n"
              << "header = \"Connection: close\"\n"
              << "data = " << json(body).dump() << "\n"
              << "output = \"" << output << "\"\n";
    }
    const auto config = folder / (name + ".curl");
    testsupport::writeFile(config, testsupport::bytesOf(lines.str()));
    return config;
}

// A chooser of each origin in its session, one connection each, from one
// curl that can leave with all of them: each origin's tab asks once, and a
// connection whose request was answered closes.
std::unique_ptr<hosttest::LeavingClient> choosersOf(const hosttest::RunningHost& host,
                                                    const std::vector<std::string>& origins,
                                                    const std::string& title,
                                                    const std::string& name) {
    const std::vector<std::string> sessions = sessionsOf(host, origins, name);
    const auto config = parallelPosts(host, "/v1/gui/select_file", origins,
                                      std::vector<json>(origins.size(), json{{"title", title}}),
                                      sessions, name + "-choosers", false);
    return std::make_unique<hosttest::LeavingClient>(
        "--parallel --parallel-max 1000 -K " + shellQuoted(config) + " 2>/dev/null",
        host.root() / (name + ".reply"));
}

// A crowd of servers fills the desktop and what may wait (the bounds small
// here, by the host's settings), each holding one chooser: servers of one
// waiting request each, beyond all that may wait; and 300 origins under one
// private suffix (github.io, where names are free), each a server of its
// own. The bank's "/info", session and signature are answered without
// waiting for any window, once its page asked again where it was told that
// too many requests wait (the crowd's places give way once a few seconds
// old, and the bank keeps its place in line meanwhile); its
// chooser is shown once the crowd that asked before it has left, and
// before every crowd server that asked after it (where places are left for
// them: a newcomer beside servers holding one each would take the place of
// the newest of them, which may be the bank's).
TEST_F(HostServersIntegration, ACrowdOfServersFillingTheBoundsLeavesTheBankAnsweredInItsTurn) {
    const struct {
        const char* name;
        const char* origin;  // %: the crowd's number
        int crowd;
        const char* waitingRequests;
        int after;
    } cases[] = {
        {"origins under github.io", "https://s%.github.io", 300, "512", 4},
        {"servers holding one waiting chooser each", "https://crowd%.example", 12, "8", 0},
    };
    const auto originsOf = [](const std::string& pattern, int from, int to) {
        std::vector<std::string> origins;
        for (int i = from; i < to; ++i) {
            std::string origin = pattern;
            origin.replace(origin.find('%'), 1, std::to_string(i));
            origins.push_back(origin);
        }
        return origins;
    };
    const std::string bank = "https://online.bank.example";
    asksAgain_.insert(bank);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restartWith({{"WaitingRequests", c.waitingRequests}, {"WindowsOnDesktop", "1"}});
        const size_t baseline = heldConnections();
        const size_t waitingPlaces = std::stoul(c.waitingRequests);
        auto before = choosersOf(host_, originsOf(c.origin, 0, c.crowd), "Crowd before",
                                 std::string("before-") + std::to_string(c.crowd));
        // One stands on the desktop (its bound is one here, so that the
        // next window shown is one alone); the rest wait as far as places
        // go, and the crowd's refused tabs have their answer and are gone.
        const size_t held = 1 + std::min(static_cast<size_t>(c.crowd) - 1, waitingPlaces);
        ASSERT_TRUE(waitHeldConnections(baseline + held));
        ASSERT_TRUE(waitWindows("Crowd before", 1)) << "the desktop was not filled";

        const FixtureKeyStore bankStore(host_.root() / ("bank-keys-" + std::to_string(c.crowd)));
        const json info = call("/v1/info", json::object(), bank);
        EXPECT_FALSE(info.contains("error")) << info.dump();
        const std::string bankSession = sessionWithKey(bank, bankStore);
        ASSERT_FALSE(bankSession.empty());
        auto signing = callLater("/v1/key/sign", {{"dataForSign", "616263"}, {"attached", true}},
                                 bank, bankSession);
        const std::string prompt = waitNewWindow(kPromptTitle, {});
        ASSERT_FALSE(prompt.empty()) << "the bank's prompt did not open beside the crowd";
        xvfb_.type(prompt, FixtureKeyStore::kPassword, "Return");
        expectVerifies(await(signing), bankStore, "bank-" + std::to_string(c.crowd));

        auto bankChooser =
            callLater("/v1/gui/select_file", {{"title", "Bank chooser"}}, bank, bankSession);
        std::unique_ptr<hosttest::LeavingClient> after;
        if (c.after > 0) {
            // The bank's chooser waits now: it holds one connection more.
            ASSERT_TRUE(waitHeldConnections(baseline + held + 1));
            after = choosersOf(host_, originsOf(c.origin, c.crowd, c.crowd + c.after),
                               "Crowd after", std::string("after-") + std::to_string(c.crowd));
            ASSERT_TRUE(waitHeldConnections(baseline + held + 1 + static_cast<size_t>(c.after)));
        }
        before->leave();
        const std::string chooser = xvfb_.waitWindow("Bank chooser");
        ASSERT_FALSE(chooser.empty()) << "the bank's chooser was not shown";
        EXPECT_TRUE(windowsTitled("Crowd after").empty())
            << "a server that asked after the bank was shown first";
        EXPECT_TRUE(xvfb_.closeWithKey(chooser));
        const json chosen = await(bankChooser);
        EXPECT_TRUE(chosen["result"].is_object()) << chosen.dump();
        for (const json& reply : {info, chosen}) {
            EXPECT_EQ(reply.dump().find("QS-006019"), std::string::npos) << reply.dump();
            EXPECT_EQ(reply.dump().find("Слишком много запросов"), std::string::npos)
                << reply.dump();
        }
        if (after) {
            after->leave();
        }
    }
    host_.stop();
}

// The first uid from 40000 on that names no account: a program of another
// local account, which owns nothing here.
uid_t unusedUid() {
    for (uid_t uid = 40000; uid < 60000; ++uid) {
        if (::getpwuid(uid) == nullptr) {
            return uid;
        }
    }
    return 0;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A program of another local account holds nothing of the host: while a
// page's windows stand and wait, its window requests under 600 origins,
// each a server of its own, are all refused for another user before any of
// the page's windows ends, and the bank is answered meanwhile, never told
// that too many requests wait. The bounds are small here: had the crowd been
// queued, it would have filled them many times over.
TEST_F(HostServersIntegration, AnotherAccountsCrowdIsRefusedAtOnceAndHoldsNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "skip condition not-root: a client of another account is started with "
                        "setpriv, which needs root";
    }
    const uid_t stranger = unusedUid();
    ASSERT_NE(stranger, 0u) << "no unused uid";
    restartWith({{"WaitingRequests", "32"}, {"WindowsOnDesktop", "2"}});
    const std::string page = "https://page.example";
    const std::string pageSession = openSession(page);
    std::vector<std::unique_ptr<hosttest::LeavingClient>> pageWindows;
    for (int i = 0; i < 4; ++i) {
        pageWindows.push_back(
            leavingCall("/v1/gui/select_file", {{"title", "Page chooser"}}, page, pageSession));
    }
    const std::string pageChooser = xvfb_.waitWindow("Page chooser");
    ASSERT_FALSE(pageChooser.empty()) << "the page's chooser did not open";

    // One curl of the other account, its requests in parallel over
    // connections it keeps; its configuration comes on standard input,
    // opened by this process.
    constexpr int kCrowd = 600;
    const auto config = host_.root() / "stranger.curl";
    {
        std::ostringstream lines;
        for (int i = 0; i < kCrowd; ++i) {
            lines << (i > 0 ? "next\n" : "") << "insecure\nsilent\nshow-error\n"
                  << "max-time = " << kSafetyNet.count() << "\n"
                  << "url = \"" << host_.url("/v1/gui/select_file") << "\"\n"
                  << "header = \"Origin: https://s" << i << ".crowd" << i << ".example\"\n"
                  << "header = \"Content-Type: application/json\"\n"
                  << "data = \"{\\\"params\\\":{\\\"title\\\":\\\"Stranger\\\"}}\"\n"
                  << "write-out = \"\\n%{http_code}\\n\"\n";
        }
        testsupport::writeFile(config, testsupport::bytesOf(lines.str()));
    }
    const std::string id = std::to_string(stranger);
    const std::string command = "setpriv --reuid=" + id + " --regid=" + id +
                                " --clear-groups curl -q --parallel -K - < " + shellQuoted(config) +
                                " 2>&1";
    hosttest::RequestInFlight<testsupport::CommandResult> crowd(
        host_, [command] { return testsupport::runCommand(command); });

    const std::string bank = "https://online.bank.example";
    const json info = call("/v1/info", json::object(), bank);
    EXPECT_FALSE(info.contains("error")) << info.dump();
    const std::string bankSession = openSession(bank);
    EXPECT_FALSE(bankSession.empty());
    auto bankChooser =
        callLater("/v1/gui/select_file", {{"title", "Bank chooser"}}, bank, bankSession);
    const std::string chooser = xvfb_.waitWindow("Bank chooser");
    ASSERT_FALSE(chooser.empty()) << "the bank's chooser did not open";
    EXPECT_TRUE(xvfb_.closeWithKey(chooser));
    const json chosen = await(bankChooser);
    EXPECT_TRUE(chosen["result"].is_object()) << chosen.dump();

    ASSERT_EQ(crowd.wait_for(kSafetyNet), std::future_status::ready) << "the crowd was held";
    const auto refused = crowd.get();
    EXPECT_EQ(occurrences(refused.output, "\n403\n"), static_cast<size_t>(kCrowd))
        << refused.output.substr(0, 2000);
    EXPECT_EQ(occurrences(refused.output, "\"code\":102"), static_cast<size_t>(kCrowd));
    EXPECT_EQ(windowsTitled("Stranger").size(), 0u);
    // All the while the page's chooser stood, and it stands still.
    EXPECT_EQ(windowsTitled("Page chooser").count(pageChooser), 1u);
    host_.stop();
}

// 24 sites ask for certificate windows at one moment (one curl sends them
// all): no more than the lasting share (half the desktop) open, the others
// are told that others' windows fill it, and the bank's save chooser opens
// beside them. Counted only once they stood, every site running at once
// found the share free and the desktop filled with certificates.
TEST_F(HostServersIntegration, CertificateWindowsAskedAtOneMomentLeaveTheBanksChooser) {
    constexpr int kSites = 24;
    restartWith({{"WindowsOnDesktop", "16"}});
    constexpr size_t kLastingShare = 16 / 2;
    const auto made = testsupport::runCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "/dev/null -subj /CN=Crowd-certificate -days 2 -outform DER -out " +
        shellQuoted(host_.root() / "crowd-certificate.der") + " 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string x509 =
        utils::toHex(testsupport::readFile(host_.root() / "crowd-certificate.der"));
    std::vector<std::string> origins;
    for (int i = 0; i < kSites; ++i) {
        origins.push_back("https://certificates" + std::to_string(i) + ".example");
    }
    const std::vector<std::string> sessions = sessionsOf(host_, origins, "certificates");
    const auto config = parallelPosts(host_, "/v1/gui/show_certificate_info", origins,
                                      std::vector<json>(origins.size(), json{{"x509", x509}}),
                                      sessions, "shown", true);
    // Each is answered at once, shown or refused; counted only once they
    // stood, the certificates filled the desktop and the sites beyond them
    // waited for it with no answer.
    (void)testsupport::runCommand("curl --parallel --parallel-max 1000 --max-time 60 -K " +
                                  shellQuoted(config) + " 2>&1");
    const std::string othersFillDesktop = libraryMessages.textIn("QS-006020", kLanguageRussian);
    size_t shown = 0;
    for (size_t i = 0; i < origins.size(); ++i) {
        const Bytes reply =
            testsupport::readFile(host_.root() / "shown" / ("shown-" + std::to_string(i)));
        const std::string text(reply.begin(), reply.end());
        const json answer = json::parse(text, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << origins[i] << ": " << text;
        if (answer.contains("error")) {
            EXPECT_EQ(answer["error"].value("message", ""), othersFillDesktop) << text;
        } else {
            ++shown;
        }
    }
    EXPECT_EQ(shown, kLastingShare);
    ASSERT_TRUE(waitWindows("Crowd-certificate", shown)) << "the certificates did not open";

    const std::string bank = "https://online.bank.example";
    const std::string bankSession = openSession(bank);
    auto bankChooser = callLater("/v1/gui/save_file", {{"title", "Bank chooser"}, {"data", "00"}},
                                 bank, bankSession);
    const std::string chooser = xvfb_.waitWindow("Bank chooser");
    ASSERT_FALSE(chooser.empty()) << "the bank's chooser was not shown beside the certificates";
    EXPECT_TRUE(xvfb_.closeWithKey(chooser));
    EXPECT_TRUE(await(bankChooser)["result"].is_object());
    EXPECT_EQ(windowsTitled("Crowd-certificate").size(), shown);
    host_.stop();
}

// Windows beyond the desktop's bound wait holding no thread, and so do the
// windows that stand: while three servers' choosers fill the desktop and
// more wait behind them, the bank is answered, signs with its password, and
// its own chooser is the next window shown.
TEST_F(HostServersIntegration, WindowsBeyondTheDesktopHoldNoThreadAndTheBankGoesOn) {
    restartWith({{"WindowsOnDesktop", "3"}});
    const FixtureKeyStore bankStore(host_.root() / "bank-keys");
    const std::string bank = "https://online.bank.example";
    const std::string bankSession = sessionWithKey(bank, bankStore);
    EXPECT_FALSE(call("/v1/info", json::object(), bank).contains("error"));
    const long threadsBefore = hosttest::workerThreads(host_);
    std::vector<std::unique_ptr<hosttest::LeavingClient>> crowd;
    std::vector<std::string> standing;
    for (int server = 0; server < 3; ++server) {
        const std::string origin = "https://crowd" + std::to_string(server) + ".example";
        const std::string session = openSession(origin);
        const std::string title = "Crowd " + std::to_string(server);
        for (int i = 0; i < 3; ++i) {
            crowd.push_back(
                leavingCall("/v1/gui/select_file", {{"title", title}}, origin, session));
        }
        standing.push_back(xvfb_.waitWindow(title));
        ASSERT_FALSE(standing.back().empty()) << title;
    }
    // Nine choosers: three on the desktop, six waiting, none with a thread
    // (the window poller is the one thread they add).
    EXPECT_LE(hosttest::workerThreads(host_), threadsBefore + 1);

    EXPECT_FALSE(call("/v1/info", json::object(), bank).contains("error"));
    EXPECT_TRUE(openSession(bank).size() > 0);
    EXPECT_TRUE(call("/v1/digest", {{"algorithmOid", "1.2.643.2.2.9"}, {"data", "616263"}}, bank,
                     bankSession)
                    .contains("result"));
    auto signing = callLater("/v1/key/sign", {{"dataForSign", "616263"}, {"attached", true}}, bank,
                             bankSession);
    const std::string prompt = xvfb_.waitWindow(kPromptTitle);
    ASSERT_FALSE(prompt.empty()) << "the bank's prompt did not open beside the full desktop";
    xvfb_.type(prompt, FixtureKeyStore::kPassword, "Return");
    expectVerifies(await(signing), bankStore, "bank-beside-crowd");

    // The bank has had no window yet: it goes before any crowd's next one.
    auto bankChooser =
        callLater("/v1/gui/select_file", {{"title", "Bank chooser"}}, bank, bankSession);
    // The first crowd's tabs all close: its window goes, and its place on
    // the desktop is the bank's, not another crowd's next window.
    for (int i = 0; i < 3; ++i) {
        crowd[static_cast<size_t>(i)]->leave();
    }
    ASSERT_TRUE(xvfb_.waitWindowGone(standing[0]));
    const std::string chooser = xvfb_.waitWindow("Bank chooser");
    ASSERT_FALSE(chooser.empty()) << "the bank's chooser was not the next window";
    EXPECT_TRUE(windowsTitled("Crowd 0").empty());
    EXPECT_TRUE(xvfb_.closeWithKey(chooser));
    EXPECT_TRUE(await(bankChooser)["result"].is_object());
    host_.stop();
}

// Prompts hold their threads under a bound of their own: beyond it a few
// wait for a place and the rest are refused in words, and the bank is
// answered meanwhile.
TEST_F(HostServersIntegration, PromptsBeyondTheirBoundWaitOrAreRefusedAndTheBankIsAnswered) {
    restartWith({{"PromptsAtOnce", "2"}});
    const FixtureKeyStore store(host_.root() / "keys");
    std::vector<hosttest::RequestInFlight<json>> signings;
    for (int server = 0; server < 5; ++server) {
        const std::string origin = "https://signer" + std::to_string(server) + ".example";
        signings.push_back(callLater("/v1/key/sign", {{"dataForSign", "616263"}}, origin,
                                     sessionWithKey(origin, store)));
    }
    std::set<std::string> prompts;
    prompts.insert(waitNewWindow(kPromptTitle, prompts));
    prompts.insert(waitNewWindow(kPromptTitle, prompts));
    ASSERT_EQ(prompts.count(""), 0u);
    // Two stand, two wait for a place: the fifth is refused at once.
    size_t refused = 0;
    for (auto& signing : signings) {
        if (signing.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
            const json reply = signing.get();
            EXPECT_NE(reply.dump().find("рабочий стол заняли"), std::string::npos) << reply.dump();
            ++refused;
        }
    }
    EXPECT_EQ(refused, 1u);
    const std::string bank = "https://online.bank.example";
    const std::string bankSession = openSession(bank);
    EXPECT_FALSE(call("/v1/info", json::object(), bank).contains("error"));
    EXPECT_TRUE(call("/v1/digest", {{"algorithmOid", "1.2.643.2.2.9"}, {"data", "616263"}}, bank,
                     bankSession)
                    .contains("result"));
    host_.stop();
    for (auto& signing : signings) {
        if (signing.valid()) {
            signing.wait();
        }
    }
}

// A page's chooser stands: its key and signature requests that show
// nothing are answered meanwhile, and its signature's password prompt
// follows the chooser.
TEST_F(HostServersIntegration, APagesChooserHoldsBackOnlyItsPrompt) {
    const FixtureKeyStore store(host_.root() / "keys");
    const std::string page = "https://shop.example";
    const std::string session = sessionWithKey(page, store);
    auto chooser = callLater("/v1/gui/select_file", {{"title", "Page chooser"}}, page, session);
    const std::string window = xvfb_.waitWindow("Page chooser");
    ASSERT_FALSE(window.empty());
    // Key and signature requests that show nothing (a digest here: a list
    // of the machine's devices would meet the card tests' readers).
    for (int i = 0; i < 70; ++i) {
        const json digest =
            call("/v1/digest", {{"algorithmOid", "1.2.643.2.2.9"}, {"data", "00"}}, page, session);
        ASSERT_TRUE(digest.contains("result")) << i << ": " << digest.dump();
    }
    auto signing =
        callLater("/v1/key/sign", {{"dataForSign", "616263"}, {"attached", true}}, page, session);
    EXPECT_TRUE(windowsTitled(kPromptTitle).empty());
    EXPECT_FALSE(ready(signing));
    EXPECT_TRUE(xvfb_.closeWithKey(window));
    EXPECT_TRUE(await(chooser)["result"].is_object());
    const std::string prompt = xvfb_.waitWindow(kPromptTitle);
    ASSERT_FALSE(prompt.empty()) << "the prompt did not follow the chooser";
    xvfb_.type(prompt, FixtureKeyStore::kPassword, "Return");
    expectVerifies(await(signing), store, "after-chooser");
}

// Certificate windows outlive their requests: one server of many origins
// keeps one standing, the rest refused in words, and it stays past the
// answer time that closes an unanswered chooser. On a desktop of four they
// take two places: a third server is told that others' windows fill the
// desktop, while a server whose own window stands is still told to close it.
TEST_F(HostServersIntegration, CertificateWindowsArePerServerAndStayUntilClosed) {
    restartWith({{"PromptAnswerTime", "1"}, {"WindowsOnDesktop", "4"}});
    const auto made = testsupport::runCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj /CN=server-certificate "
        "-days 2 -outform DER -out " +
        shellQuoted(host_.root() / "certificate.der") + " 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string x509 = utils::toHex(testsupport::readFile(host_.root() / "certificate.der"));
    const std::string ownWindowStands = libraryMessages.textIn("QS-006018", kLanguageRussian);
    const std::string othersFillDesktop = libraryMessages.textIn("QS-006020", kLanguageRussian);
    // The text each origin is answered with; empty: its window is shown.
    std::vector<std::pair<std::string, std::string>> requests;
    for (int i = 0; i < 12; ++i) {
        requests.emplace_back("https://o" + std::to_string(i) + ".certificates.example",
                              i == 0 ? "" : ownWindowStands);
    }
    requests.emplace_back("https://second.example", "");
    requests.emplace_back("https://third.example", othersFillDesktop);
    requests.emplace_back("https://o5.certificates.example", ownWindowStands);
    for (const auto& [origin, refusal] : requests) {
        SCOPED_TRACE(origin);
        const json answer =
            call("/v1/gui/show_certificate_info", {{"x509", x509}}, origin, openSession(origin));
        if (refusal.empty()) {
            EXPECT_FALSE(answer.contains("error")) << answer.dump();
        } else {
            EXPECT_EQ(answer["error"].value("message", ""), refusal) << answer.dump();
        }
    }
    EXPECT_TRUE(waitWindows("server-certificate", 2));
    const std::string certificate = *windowsTitled("server-certificate").begin();
    const std::string origin = "https://o0.certificates.example";
    const json timed =
        call("/v1/gui/select_file", {{"title", "Timed"}}, origin, openSession(origin));
    EXPECT_EQ(timed["result"]["path"], "") << "the chooser ends unanswered with its time";
    EXPECT_EQ(windowsTitled("server-certificate").count(certificate), 1u);
}

// A file-store question asked again (its folder was made anew) is a window
// like any other: it waits for its server's standing chooser.
TEST_F(HostServersIntegration, AQuestionAskedAgainWaitsForItsServersChooser) {
    const std::string page = "https://files.example";
    const std::string session = openSession(page);
    const std::filesystem::path exchange = host_.root() / "exchange";
    std::filesystem::create_directories(exchange);
    auto allowed =
        callLater("/v1/files/find", {{"propertyKey", "dir"}, {"propertyValue", exchange.string()}},
                  page, session);
    const std::string first = xvfb_.waitWindow("Доступ к операции");
    ASSERT_FALSE(first.empty());
    xvfb_.type(first, "", "alt+y");
    ASSERT_TRUE(await(allowed)["result"].is_array());
    ASSERT_TRUE(xvfb_.waitWindowGone(first));

    // Made anew: the folder the user allowed moved away, another took its name.
    std::filesystem::rename(exchange, host_.root() / "exchange-before");
    std::filesystem::create_directories(exchange);
    auto chooser = callLater("/v1/gui/select_file", {{"title", "Files chooser"}}, page, session);
    const std::string standing = xvfb_.waitWindow("Files chooser");
    ASSERT_FALSE(standing.empty());
    auto found = callLater("/v1/files/find", {{"propertyKey", "dir"}}, page, session);
    const json info = call("/v1/info", json::object(), page);
    EXPECT_FALSE(info.contains("error"));
    EXPECT_TRUE(windowsTitled("Доступ к операции").empty());
    ASSERT_FALSE(ready(found)) << found.get().dump();
    EXPECT_TRUE(xvfb_.closeWithKey(standing));
    EXPECT_TRUE(await(chooser)["result"].is_object());
    const std::string again = xvfb_.waitWindow("Доступ к операции");
    ASSERT_FALSE(again.empty()) << "the question did not follow the chooser";
    xvfb_.type(again, "", "alt+y");
    EXPECT_TRUE(await(found)["result"].is_array());
}

// A page's prompts ended three times in a minute, then it asks again. A
// tab that left (a reload, an aborted fetch) turned nothing down: its next
// prompt shows, and the host's log says the page left. Prompts that ran out
// of time with the page there count as before: the page is paused. A
// signature the user allowed between the cancels starts the count again.
TEST_F(HostServersIntegration, OnlyTheUsersTurnDownsPauseAPagesPrompts) {
    const struct {
        const char* name;
        const char* origin;
        // Each prompt in turn: L its tab leaves, T nobody answers in time,
        // C the user cancels, A the user types the password.
        std::string_view endings;
        const char* answerTime;
        bool nextShown;
    } cases[] = {
        {"a tab that leaves three times", "https://leaving.example", "LLL", "600", true},
        {"three prompts unanswered, the page there", "https://waiting.example", "TTT", "1", false},
        {"cancel, allowed signature, cancel, cancel", "https://allowing.example", "CACC", "600",
         true},
    };
    const json document = {{"dataForSign", "616263"}};
    int stores = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restartWith({{"PromptAnswerTime", c.answerTime}});
        // A store of its own for each prompt, whose password no session knows.
        const auto session = [&] {
            const FixtureKeyStore store(host_.root() / ("keys-" + std::to_string(++stores)));
            return sessionWithKey(c.origin, store);
        };
        for (const char ending : c.endings) {
            if (ending == 'T') {
                const json reply = call("/v1/key/sign", document, c.origin, session());
                EXPECT_NE(reply.dump().find("Никто не ответил"), std::string::npos) << reply.dump();
                continue;
            }
            if (ending == 'L') {
                auto leaving = leavingCall("/v1/key/sign", document, c.origin, session());
                const std::string prompt = waitNewWindow(kPromptTitle, {});
                ASSERT_FALSE(prompt.empty()) << "no prompt";
                leaving->leave();
                ASSERT_TRUE(xvfb_.waitWindowGone(prompt));
                continue;
            }
            auto signing = callLater("/v1/key/sign", document, c.origin, session());
            const std::string prompt = waitNewWindow(kPromptTitle, {});
            ASSERT_FALSE(prompt.empty()) << "no prompt";
            if (ending == 'A') {
                xvfb_.type(prompt, FixtureKeyStore::kPassword, "Return");
                EXPECT_TRUE(await(signing).contains("result"));
            } else {
                EXPECT_TRUE(xvfb_.closeWithKey(prompt));
                EXPECT_NE(await(signing).dump().find("отменил"), std::string::npos);
            }
            ASSERT_TRUE(xvfb_.waitWindowGone(prompt));
        }
        auto asking = callLater("/v1/key/sign", document, c.origin, session());
        if (c.nextShown) {
            const std::string prompt = waitNewWindow(kPromptTitle, {});
            ASSERT_FALSE(prompt.empty())
                << "no prompt: " << (ready(asking) ? asking.get().dump() : "still waits");
            EXPECT_TRUE(xvfb_.closeWithKey(prompt));
            EXPECT_NE(await(asking).dump().find("отменил"), std::string::npos);
        } else {
            EXPECT_NE(await(asking).dump().find("отклонил запросы этой страницы"),
                      std::string::npos);
        }
        if (c.endings.front() == 'L') {
            // The left prompts' request ended on the host's side before the
            // next prompt could show.
            const std::string log = host_.errorLog();
            EXPECT_NE(log.find("Страница ушла, не дождавшись ответа на запрос пароля"),
                      std::string::npos)
                << log;
            EXPECT_EQ(log.find("Никто не ответил"), std::string::npos) << log;
        }
    }
}

}  // namespace

}  // namespace host_servers_integration_test
