#include "signer/commands/transmit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "common/host_settings.h"
#include "common/json_keys.h"
#include "common/message_catalog.h"
#include "common/settings/user_settings.h"
#include "common/site.h"
#include "platform/registry/registry_file.h"
#include "signer/commands/session_manager.h"
#include "signer/testing/detector_test_support.h"
#include "signer/testing/host_folder_fixture.h"
#include "signer/testing/session_manager_seam.h"
#include "signer/testing/session_test_support.h"
#include "signer/ui/sealed_path.h"

namespace transmit_test {

namespace {

using nlohmann::json;
using testsupport::SessionManagerSeam;

const std::string kPanel(kPanelOrigin);

struct Call {
    int32_t returned = -1;
    TransmitRequest request;
    TransmitResponse response;

    uint16_t status() const { return response.error.code(); }
    const json& result() const { return response.result; }
};

class TransmitTest : public HostFolderTest {
protected:
    void SetUp() override {
        HostFolderTest::SetUp();
        platform::registry::writeString(kHostSettingsKey, kHostLanguageValue, "1033");
        setCatalogLanguage(kLanguageEnglish);
        SessionManagerSeam::setClock(SessionManager::instance(), clock_);
        SessionManagerSeam::setProviderAccess(SessionManager::instance(), providers_);
        // Each test is a site of its own, so that sessions left by another
        // test in the same process stay out of its lists.
        static std::atomic<int> sites{0};
        const std::string site = "site" + std::to_string(++sites) + ".test";
        origin_ = "https://www." + site;
        sibling_ = "https://online." + site;
    }
    void TearDown() override {
        SessionManagerSeam::setClock(SessionManager::instance(), std::make_shared<SystemClock>());
        SessionManagerSeam::setProviderAccess(SessionManager::instance(),
                                              defaultCryptoProviderAccess());
        HostFolderTest::TearDown();
    }

    static Call call(int32_t id, json params, std::string sessionId = {}, std::string origin = {},
                     std::string route = {}) {
        Call c;
        c.request.commandId = id;
        c.request.params = std::move(params);
        c.request.sessionId = std::move(sessionId);
        c.request.origin = std::move(origin);
        c.request.route = std::move(route);
        c.returned = transmit(&c.request, &c.response);
        return c;
    }

    std::string open(const std::string& origin, json params = json::object()) {
        const Call c = call(10, std::move(params), {}, origin);
        EXPECT_EQ(c.status(), 0) << c.response.error.message();
        return c.result().is_string() ? c.result().get<std::string>() : std::string();
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<FakeProviderAccess> providers_ = std::make_shared<FakeProviderAccess>();
    std::string origin_;
    std::string sibling_;
};

TEST_F(TransmitTest, NullRecordsGive203AndTouchNothing) {
    TransmitRequest request;
    request.route = "/info";
    TransmitResponse response;
    EXPECT_EQ(transmit(nullptr, &response), 203);
    EXPECT_EQ(transmit(&request, nullptr), 203);
    EXPECT_EQ(transmit(nullptr, nullptr), 203);
    EXPECT_EQ(request.commandId, 0);
    EXPECT_TRUE(response.result.is_null());

    const LibraryVersion version = QS_getVersion();
    EXPECT_EQ(std::vector<int32_t>({version.major, version.minor, version.patch, version.build}),
              std::vector<int32_t>({2, 8, 24, 2}));
}

TEST_F(TransmitTest, RoutesResolveAndUnknownRoutesGive201) {
    const Call info = call(0, nullptr, {}, origin_, "/info");
    EXPECT_EQ(info.request.commandId, 5);
    EXPECT_EQ(info.status(), 0);

    for (const char* route : {"/v1/info", "/Info", "/info/", ""}) {
        SCOPED_TRACE(route);
        Call c;
        c.request.route = route;
        c.response.result = "untouched";
        EXPECT_EQ(transmit(&c.request, &c.response), 0);
        EXPECT_EQ(c.status(), 201);
        EXPECT_EQ(c.response.error.message(), "Unknown command");
        EXPECT_EQ(c.request.commandId, 0);
        EXPECT_EQ(c.result(), "untouched");
    }
}

TEST_F(TransmitTest, DefaultPathNeedsAKnownSession) {
    for (int32_t id : {1, 8, 9, 15, 20, 120, 401}) {
        SCOPED_TRACE(id);
        const Call c = call(id, json::object(), "0123456789ABCDEF0123456789ABCDEF", origin_);
        EXPECT_EQ(c.returned, 0);
        EXPECT_EQ(c.status(), 101);
        EXPECT_EQ(c.response.error.message(), "Session is not recognized or already closed");
    }
    const std::string session = open(origin_);
    EXPECT_EQ(call(9, json::object(), session, origin_).status(), 201);
    EXPECT_EQ(call(204, json::object(), session, origin_).status(), 201);
    // The id of another site's session is unknown to this page.
    EXPECT_EQ(call(9, json::object(), session, "https://evil.test").status(), 101);
}

TEST_F(TransmitTest, SessionsOpenPingCloseAndExpire) {
    const std::string session = open(origin_, {{"root", "r"}});
    EXPECT_TRUE(std::regex_match(session, std::regex("[0-9A-F]{32}")));
    EXPECT_TRUE(SessionManager::instance().getSession(session, origin_)->isUMarv());

    EXPECT_EQ(call(3, nullptr, session, origin_).status(), 0);
    clock_->advance(600);
    EXPECT_EQ(call(3, nullptr, session, sibling_).status(), 0);
    clock_->advance(601);
    EXPECT_EQ(call(3, nullptr, session, origin_).status(), 101);

    const std::string second = open(origin_, {{"isUMarv", false}});
    EXPECT_EQ(call(16, json::object(), second, origin_).status(), 0);
    EXPECT_TRUE(SessionManager::instance().getSession(second, origin_)->isUMarv());
    EXPECT_EQ(call(11, nullptr, second, "https://evil.test").status(), 101);
    EXPECT_EQ(call(11, nullptr, second, origin_).status(), 0);
    EXPECT_EQ(call(11, nullptr, second, origin_).status(), 101);
}

TEST_F(TransmitTest, OpenSessionParameterErrorsOpenNothing) {
    const size_t before = call(19, nullptr, {}, kPanel).result().size();
    for (const json& params : {json(nullptr), json({{"root", 5}}), json({{"isUMarv", "yes"}})}) {
        SCOPED_TRACE(params.dump());
        const Call c = call(10, params, {}, origin_);
        EXPECT_EQ(c.status(), 200);
        EXPECT_NE(c.response.error.message().find("type"), std::string::npos);
    }
    EXPECT_EQ(call(10, {{"root", "a@b"}}, {}, origin_).status(), 203);
    EXPECT_EQ(call(19, nullptr, {}, kPanel).result().size(), before);
}

TEST_F(TransmitTest, InfoAnswersTheSameClientIdEveryTime) {
    const Call first = call(5, nullptr, {}, origin_);
    const json& info = first.result();
    EXPECT_EQ(info["name"], "QUOLT Signer");
    EXPECT_EQ(info["osFamily"], "linux");
    EXPECT_EQ(info["bit"], 64);
    EXPECT_EQ(info["version"], json({{"major", 2}, {"minor", 8}, {"patch", 24}, {"build", 2}}));
    EXPECT_TRUE(std::regex_match(info["id"].get<std::string>(), std::regex("[0-9A-F]{64}")));
    EXPECT_EQ(call(5, nullptr, {}, sibling_).result(), info);

    // A ping stores the id held in memory when the settings file lacks it.
    const std::string session = open(origin_);
    EXPECT_EQ(call(3, nullptr, session, origin_).status(), 0);
    EXPECT_EQ(getSignerId(), info["id"]);
}

TEST_F(TransmitTest, CrashInfoCountsTimeStampedReports) {
    EXPECT_EQ(call(18, nullptr).result(), json({{"crashCount", 0}, {"lastCrashDate", nullptr}}));
    for (const char* name : {"2024-01-02_10-00-00_crash.log", "2024-03-05_17-04-09_crash.log",
                             "crash_host.log", "crash_panel.log", "2025-01-01_crash.txt"}) {
        std::ofstream(hostFolder() + "/logs/" + name) << "x";
    }
    std::filesystem::create_directory(hostFolder() + "/logs/2026-01-01_crash.log");
    EXPECT_EQ(call(18, nullptr).result(),
              json({{"crashCount", 2}, {"lastCrashDate", "2024-03-05"}}));

    std::filesystem::remove_all(hostFolder() + "/logs");
    const Call missing = call(18, nullptr);
    EXPECT_EQ(missing.status(), 200);
    EXPECT_FALSE(missing.response.error.message().empty());
}

TEST_F(TransmitTest, PropertiesGetAndSet) {
    EXPECT_EQ(
        call(13,
             {{"properties", {{{"key", "A"}, {"value", 5}}, {{"key", "B"}, {"value", {1, 2}}}}}},
             {}, origin_)
            .status(),
        0);
    EXPECT_EQ(call(12, {{"keys", {"A", "X", "B"}}}, {}, origin_).result(),
              json({5, nullptr, {1, 2}}));
    EXPECT_EQ(call(12, nullptr).result(), json::array());
    EXPECT_EQ(call(12, {{"keys", {1}}}).status(), 200);
    EXPECT_EQ(call(13, {{"properties", {{{"key", "a=b"}, {"value", 1}}}}}).status(), 203);
    EXPECT_EQ(call(12, {{"keys", {"A@x"}}}).status(), 203);
}

TEST_F(TransmitTest, WebPagesCannotWriteTheLibrarysOwnKeys) {
    const std::string id = call(5, nullptr).result()["id"];
    setSignerId(id);
    for (const auto key : {kPendingCommandsKey, kDetectorIdKey, kSignerIdKey}) {
        SCOPED_TRACE(key);
        const json properties = {
            {"properties", {{{"key", "ok"}, {"value", 1}}, {{"key", key}, {"value", {17}}}}}};
        EXPECT_EQ(call(13, properties, {}, origin_).status(), 203);
        EXPECT_EQ(call(13, properties, {}, "HTTP://www.other.test").status(), 203);
    }
    EXPECT_EQ(call(12, {{"keys", {"ok"}}}, {}, kPanel).result(), json({nullptr}));
    EXPECT_EQ(getSignerId(), id);

    // The control panel queues commands there.
    EXPECT_EQ(call(13, {{"properties", {{{"key", "qs_commands"}, {"value", {17}}}}}}, {}, kPanel)
                  .status(),
              0);
    EXPECT_EQ(call(12, {{"keys", {"qs_commands"}}}, {}, kPanel).result(), json({{17}}));
}

// Whatever a page makes through the service serves only its own site: the
// same scheme and the same registrable domain by the Public Suffix List. The
// control panel's origins alone see across sites.
TEST_F(TransmitTest, OriginsReachOnlyWhatTheirOwnSiteMade) {
    struct Case {
        const char* opener;
        const char* caller;
        bool sameSite;
    };
    const Case cases[] = {
        {"https://online.bank.ru", "https://www.bank.ru", true},
        {"https://online.bank.ru", "https://bank.ru:8443", true},
        {"https://online.bank.ru", " HTTPS://ONLINE.BANK.RU ", true},
        {"https://online.bank.ru", "http://online.bank.ru", false},  // another scheme
        {"https://online.bank.ru", "https://bank.rus", false},
        {"https://mybank.co.uk", "https://evil.co.uk", false},  // public suffixes
        {"https://bank.com.ru", "https://attacker.com.ru", false},
        {"https://bank.msk.ru", "https://evil.msk.ru", false},
        {"https://alice.github.io", "https://mallory.github.io", false},
        {"https://a.alice.github.io", "https://b.alice.github.io", true},
        {"http://10.0.0.5:8080", "http://10.0.0.5", true},  // an address stands for itself
        {"http://10.0.0.5", "http://10.0.0.6", false},
        {"https://online.bank.ru", "chrome-extension://abcdef", false},  // other schemes
        {"chrome-extension://abcdef", "chrome-extension://abcdef", true},
        {"chrome-extension://abcdef", "chrome-extension://ghijkl", false},
        {"moz-extension://1234", "https://online.bank.ru", false},
        {"https://online.bank.ru", "file://", false},
        {"https://online.bank.ru", "", false},  // no origin at all
        {"", "", true},
        {"https://online.bank.ru", "qs-control-panel", true},  // the panel
        {"https://online.bank.ru", "unit-http", true},
        {"qs-control-panel", "https://online.bank.ru", false},
        // The panel is one exact text; look-alikes are sites of their own.
        {"https://online.bank.ru", " unit-http", false},
        {"https://online.bank.ru", "unit-http ", false},
        {"unit-http", "UNIT-HTTP", false},
        {"unit-http", "\tunit-http", false},
        {"qs-control-panel", " qs-control-panel", false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.opener) + " -> " + c.caller);
        const std::string key = "k" + std::to_string(++round);
        const std::string session = open(c.opener);
        ASSERT_FALSE(session.empty());

        EXPECT_EQ(call(3, nullptr, session, c.caller).status(), c.sameSite ? 0 : 101);
        bool listed = false;
        const json listing = call(19, nullptr, {}, c.caller).result();
        for (const json& info : listing) {
            listed = listed || info["host"] == c.opener;
        }
        EXPECT_EQ(listed, c.sameSite);
        // A sealed path opens for the site it was given to; the panel is
        // shown paths themselves and needs no seal.
        const std::string sealed = encryptPath("/keys/store.ks", c.opener);
        bool opens = false;
        try {
            opens = decryptPath(sealed, c.caller) == "/keys/store.ks";
        } catch (const InvalidParam&) {
        }
        EXPECT_EQ(opens, c.sameSite && !isPanelOrigin(c.caller));

        // Properties: the panel keeps its own process-wide set.
        if (!isPanelOrigin(c.caller) && !isPanelOrigin(c.opener)) {
            ASSERT_EQ(call(13, {{"properties", {{{"key", key}, {"value", round}}}}}, {}, c.opener)
                          .status(),
                      0);
            EXPECT_EQ(call(12, {{"keys", {key}}}, {}, c.caller).result(),
                      json({c.sameSite ? json(round) : json(nullptr)}));
        }
        call(11, nullptr, session, kPanel);
    }
}

TEST_F(TransmitTest, PendingQueueResetsEverySessionsProvider) {
    const std::string mine = open(origin_);
    const std::string other = open("https://www.elsewhere.test");
    const auto provider = [&](const std::string& id) {
        return providers_->fake(SessionManager::instance().getSession(id, kPanel)->provider());
    };
    const json queue17 = {{"properties", {{{"key", "qs_commands"}, {"value", {17}}}}}};
    ASSERT_EQ(call(13, queue17, {}, kPanel).status(), 0);

    // The control panel's own requests leave the queue alone. The requests
    // name an id no command serves: the fakes are no providers to run on.
    call(999, json::object(), mine, kPanel);
    EXPECT_EQ(provider(mine)->resets, 0);
    EXPECT_EQ(call(12, {{"keys", {"qs_commands"}}}, {}, kPanel).result(), json({{17}}));

    // Any other default-path request runs it, whatever its command does.
    call(999, json::object(), mine, origin_);
    EXPECT_EQ(provider(mine)->resets, 1);
    EXPECT_EQ(provider(other)->resets, 1);
    EXPECT_EQ(call(12, {{"keys", {"qs_commands"}}}, {}, kPanel).result(), json({json::array()}));

    EXPECT_EQ(call(17, nullptr).status(), 0);
    EXPECT_EQ(provider(mine)->resets, 2);
}

TEST_F(TransmitTest, SessionsInfoListsTheSessionsOfTheSite) {
    EXPECT_EQ(call(19, nullptr, {}, origin_).result(), json::array());
    const std::string mine = open(origin_, {{"root", "R"}});
    clock_->advance(10);
    const std::string sibling = open(sibling_);
    open("https://www.elsewhere.test");

    const json listed = call(19, nullptr, {}, origin_).result();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], json({{"root", "R"}, {"host", origin_}, {"time", clock_->now() - 10}}));
    EXPECT_EQ(listed[1]["host"], sibling_);

    clock_->advance(595);
    EXPECT_EQ(call(3, nullptr, sibling, origin_).status(), 0);
    clock_->advance(10);
    EXPECT_EQ(call(19, nullptr, {}, origin_).result().size(), 1u);  // the first expired
    EXPECT_GE(call(19, nullptr, {}, kPanel).result().size(), 1u);
}

TEST_F(TransmitTest, DetectorPreRunAnswersInDetectorOutput) {
    installDetectorModule(hostFolder());
    const std::string session = open(origin_);
    Call c;
    c.request.commandId = 401;
    c.request.params = {{std::string(jsonkey::detector::kCommandIds), {1}}};
    c.request.sessionId = session;
    c.request.origin = origin_;
    c.request.detectorCommandIds = {1, 2};
    EXPECT_EQ(transmit(&c.request, &c.response), 0);
    EXPECT_EQ(c.status(), 0);
    EXPECT_FALSE(c.response.detectorOutput.empty());

    // Without detector ids there is no pre-run.
    EXPECT_TRUE(call(401, c.request.params, session, origin_).response.detectorOutput.empty());
}

TEST_F(TransmitTest, ConcurrentCallsFromManyThreads) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string origin = t % 2 == 0 ? origin_ : sibling_;
            const std::string key = "k" + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                const Call opened = call(10, json::object(), {}, origin);
                const std::string session =
                    opened.result().is_string() ? opened.result().get<std::string>() : "";
                const std::vector<Call> calls = [&] {
                    std::vector<Call> made;
                    made.push_back(call(3, nullptr, session, origin));
                    made.push_back(call(5, nullptr, {}, origin));
                    made.push_back(
                        call(13, {{"properties", {{{"key", key}, {"value", round}}}}}, {}, origin));
                    made.push_back(call(12, {{"keys", {key}}}, {}, origin));
                    made.push_back(call(19, nullptr, {}, origin));
                    made.push_back(call(0, nullptr, {}, origin, "/sessions/info"));
                    made.push_back(call(11, nullptr, session, origin));
                    return made;
                }();
                if (opened.status() != 0) {
                    ++failures;
                }
                for (const auto& c : calls) {
                    if (c.returned != 0 || c.status() != 0) {
                        ++failures;
                    }
                }
                if (calls[3].result() != json({round})) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace

}  // namespace transmit_test
