#include "signer/commands/session_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "common/request_limits.h"
#include "common/settings/user_settings.h"
#include "common/text_utils.h"
#include "platform/registry/registry_file.h"
#include "signer/commands/owed_resets.h"
#include "signer/commands/provider_turn.h"
#include "signer/pkcs11/pkcs11_module.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/testing/host_folder_fixture.h"
#include "signer/testing/scripted_user_dialogs.h"
#include "signer/testing/session_test_support.h"
#include "tests/support/test_support.h"

namespace session_manager_test {

namespace {

using nlohmann::json;

constexpr const char* kBank = "https://www.bank.ru";
constexpr const char* kBankOnline = "https://online.bank.ru";
constexpr const char* kEvil = "https://evil.ru";

class SessionManagerTest : public ::testing::Test {
protected:
    // The manager takes the language of the host settings when it is made.
    static bool useEnglish() {
        platform::registry::writeString(kHostSettingsKey, kHostLanguageValue, "1033");
        return true;
    }

    void expectUnknown(std::string_view id, std::string_view origin) {
        try {
            manager_.getSession(id, origin);
            FAIL() << "found " << id;
        } catch (const BasicException& e) {
            EXPECT_EQ(e.code(), 101);
            EXPECT_STREQ(e.what(), "Session is not recognized or already closed");
        }
    }
    void queue(const json& commands) {
        processSettingsStore().setProperties(
            json::array({{{"key", kPendingCommandsKey}, {"value", commands}}}));
    }
    json queued() {
        return processSettingsStore().getProperties(json::array({kPendingCommandsKey}))[0];
    }
    int resets(const std::string& id) {
        return providers_->fake(manager_.getSession(id, std::string(kPanelOrigin))->provider())
            ->resets.load();
    }

    testsupport::ScopedHome home_;
    bool english_ = useEnglish();
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<FakeProviderAccess> providers_ = std::make_shared<FakeProviderAccess>();
    SessionManager manager_{providers_, clock_};
};

TEST_F(SessionManagerTest, SessionsOpenPingCloseAndExpire) {
    const std::string id = manager_.openSession("root", kBank, false);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}")));
    EXPECT_EQ(manager_.getSession(id, kBank)->root(), "root");

    clock_->advance(600);  // idle for exactly the limit: kept
    manager_.ping(id, kBank);
    clock_->advance(600);
    EXPECT_NO_THROW(manager_.getSession(id, kBank));
    clock_->advance(1);
    expectUnknown(id, kBank);

    const std::string other = manager_.openSession("", kBank, true);
    expectUnknown(utils::toLower(other), kBank);
    manager_.closeSession(other, kBank);
    expectUnknown(other, kBank);
    EXPECT_THROW(manager_.closeSession(other, kBank), BasicException);
}

TEST_F(SessionManagerTest, BusySessionIsKeptUntilItsRequestEnds) {
    const std::string id = manager_.openSession("", kBank, true);
    const auto session = manager_.getSession(id, kBank);
    {
        const Session::RequestMark running(*session);
        clock_->advance(5000);
        EXPECT_NO_THROW(manager_.getSession(id, kBank));
    }
    // Idle is counted from the start of the last request.
    expectUnknown(id, kBank);
}

TEST_F(SessionManagerTest, WebPagesReachOnlyTheSessionsOfTheirSite) {
    const std::string bank = manager_.openSession("", kBank, true);
    const std::string evil = manager_.openSession("", kEvil, true);

    EXPECT_NO_THROW(manager_.getSession(bank, kBankOnline));
    EXPECT_NO_THROW(manager_.getSession(bank, "HTTPS://WWW.BANK.RU"));
    expectUnknown(bank, kEvil);
    expectUnknown(bank, "https://bank.ru.evil.com");
    EXPECT_THROW(manager_.closeSession(bank, kEvil), BasicException);
    EXPECT_THROW(manager_.ping(bank, kEvil), BasicException);

    // The control panel reaches every session; no other caller does, an
    // empty origin or an extension's included.
    EXPECT_NO_THROW(manager_.getSession(bank, std::string(kPanelOrigin)));
    EXPECT_NO_THROW(manager_.getSession(evil, "unit-http"));
    expectUnknown(evil, "");
    expectUnknown(evil, "chrome-extension://abcdef");

    const auto listed = manager_.listSessions(kBankOnline);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->id(), bank);
    EXPECT_EQ(manager_.listSessions(std::string(kPanelOrigin)).size(), 2u);
}

// One server that makes many origins fills the table while a bank and a
// shop have theirs open: when it is full, only the crowding server loses its
// own sessions, however its origins sort and however idle the others are.
TEST_F(SessionManagerTest, AFullTableIsMadeRoomForByTheServerHoldingMost) {
    struct Case {
        const char* name;
        std::string (*origin)(size_t);
    };
    const Case cases[] = {
        {"IPv6 literals of one /48",
         [](size_t n) { return "http://[2001:db8:0:" + std::to_string(n) + "::1]"; }},
        {"names sorting after the bank's, all on this machine",
         [](size_t n) { return "https://zz" + std::to_string(n) + ".localhost"; }},
        {"IPv4 addresses of the loopback",
         [](size_t n) {
             return "http://127.0." + std::to_string(n / 200) + "." + std::to_string(n % 200 + 1);
         }},
    };
    const size_t crowd = limits::kMaxSessions + 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionManager manager(providers_, clock_);
        std::vector<std::string> bank;
        for (int i = 0; i < 3; ++i) {
            bank.push_back(manager.openSession("", kBank, true));
        }
        const std::string shop = manager.openSession("", kEvil, true);
        clock_->advance(60);
        for (size_t n = 0; n < crowd; ++n) {
            manager.openSession("", c.origin(n), true);
        }
        EXPECT_EQ(manager.listSessions(std::string(kPanelOrigin)).size(), limits::kMaxSessions);
        for (const std::string& id : bank) {
            EXPECT_NO_THROW(manager.getSession(id, kBank));
        }
        EXPECT_NO_THROW(manager.getSession(shop, kEvil));
        // The crowd keeps its newest sessions.
        EXPECT_EQ(manager.listSessions(c.origin(0)).size(), 0u);
        EXPECT_EQ(manager.listSessions(c.origin(crowd - 1)).size(), 1u);
    }
}

// The server holding most gives up its session idle longest, the new one
// counted: with every server at one session, the one idle longest of all
// goes; when the sessions that could go all run a request, the opening fails
// rather than take another server's.
TEST_F(SessionManagerTest, AFullTableDropsTheIdlestOfTheServerHoldingMost) {
    std::vector<std::string> ids;
    for (size_t n = 0; n < limits::kMaxSessions; ++n) {
        // Opened in the same second: the first opened counts as idle longest.
        ids.push_back(manager_.openSession("", "https://site" + std::to_string(n) + ".ru", true));
    }
    clock_->advance(1);
    manager_.openSession("", kBank, true);
    expectUnknown(ids[0], "https://site0.ru");
    EXPECT_NO_THROW(manager_.getSession(ids[1], "https://site1.ru"));

    // The bank's second session counts two for it, more than anyone: its
    // own first one goes, however long the others have been idle.
    const std::string bankFirst = manager_.listSessions(kBank).at(0)->id();
    clock_->advance(1);
    manager_.openSession("", kBankOnline, true);
    expectUnknown(bankFirst, kBank);
    EXPECT_EQ(manager_.listSessions(kBank).size(), 1u);
    EXPECT_NO_THROW(manager_.getSession(ids[2], "https://site2.ru"));

    const auto bankSession = manager_.listSessions(kBank).at(0);
    const Session::RequestMark mark(*bankSession);
    try {
        manager_.openSession("", kBank, true);
        FAIL() << "opened while the bank's one session runs a request";
    } catch (const BasicException& e) {
        EXPECT_EQ(e.code(), 100);
    }
}

// A crowd of one-session servers fills a full table again and again: the
// sessions whose user answered a window stay, the bank still opens a new
// one, and only when every session is one a user worked in does an opening
// fail rather than push one out.
TEST_F(SessionManagerTest, AFullTableKeepsTheSessionsItsUsersActedIn) {
    constexpr size_t kTable = 16;
    platform::registry::writeString(kHostSettingsKey, SessionManager::kSessionTableSizeValue,
                                    std::to_string(kTable));
    const auto dialogs = std::make_shared<ScriptedUserDialogs>();
    installUserDialogs(dialogs);
    const auto chooseFolder = [&](const std::string& id, const char* origin, std::string answer) {
        dialogs->choose(std::move(answer));
        TransmitRequest request;
        request.commandId = command_id::kSelectFolder;
        request.params = json::object();
        request.sessionId = id;
        request.origin = origin;
        manager_.getSession(id, origin)->process(request);
    };
    std::vector<std::string> worked;
    for (int i = 0; i < 3; ++i) {
        worked.push_back(manager_.openSession("", kBank, true));
        chooseFolder(worked.back(), kBank, home_.home());
    }
    // A window the user turned down is no sign of anyone at work.
    const std::string turnedDown = manager_.openSession("", kBank, true);
    chooseFolder(turnedDown, kBank, "");
    for (size_t n = 0; n < 10 * kTable; ++n) {
        clock_->advance(1);
        const std::string origin = "https://shop" + std::to_string(n) + ".ru";
        manager_.ping(manager_.openSession("", origin, true), origin);
    }
    EXPECT_EQ(manager_.listSessions(std::string(kPanelOrigin)).size(), kTable);
    for (const std::string& id : worked) {
        EXPECT_NO_THROW(manager_.ping(id, kBank));
    }
    expectUnknown(turnedDown, kBank);
    const std::string fresh = manager_.openSession("", kBank, true);
    EXPECT_NO_THROW(manager_.getSession(fresh, kBank));

    for (size_t n = worked.size(); n < kTable; ++n) {
        const std::string origin = "https://worked" + std::to_string(n) + ".ru";
        const std::string id = manager_.openSession("", origin, true);
        chooseFolder(id, origin.c_str(), home_.home());
    }
    try {
        manager_.openSession("", kEvil, true);
        FAIL() << "a session nobody acted in pushed out one a user worked in";
    } catch (const BasicException& e) {
        EXPECT_EQ(e.code(), 100);
    }
    installUserDialogs(nullptr);
}

TEST_F(SessionManagerTest, MulticlientSessionCopiesFromASessionOfItsSite) {
    const std::string source = manager_.openSession("", kBank, false);
    const std::string copy = manager_.openMulticlientSession("r", kBankOnline, source);
    const auto session = manager_.getSession(copy, kBankOnline);
    EXPECT_TRUE(session->isUMarv());
    EXPECT_EQ(providers_->fake(session->provider())->passwordSource,
              providers_->fake(manager_.getSession(source, kBank)->provider()));

    const size_t before = manager_.listSessions("").size();
    EXPECT_THROW(manager_.openMulticlientSession("", kEvil, source), BasicException);
    EXPECT_THROW(manager_.openMulticlientSession("", kBank, "unknown"), BasicException);
    EXPECT_EQ(manager_.listSessions("").size(), before);
}

TEST_F(SessionManagerTest, ClosingResetsTheProvider) {
    const std::string id = manager_.openSession("", kBank, true);
    const auto provider = providers_->fake(manager_.getSession(id, kBank)->provider());
    manager_.closeSession(id, kBank);
    EXPECT_EQ(provider->resets, 1);
}

TEST_F(SessionManagerTest, PendingQueueResetsEveryProvider) {
    const std::string a = manager_.openSession("", kBank, true);
    const std::string b = manager_.openSession("", kEvil, true);
    struct Case {
        const char* queue;
        int resets;
    };
    const Case cases[] = {
        {"[17, 17]", 2},
        {"[17, \"x\", 17]", 1},
        {"[16.9, 17.9, -17]", 1},
        {"[5]", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queue);
        const int beforeA = resets(a);
        const int beforeB = resets(b);
        queue(json::parse(c.queue));
        manager_.processPendingCommands();
        EXPECT_EQ(resets(a) - beforeA, c.resets);
        EXPECT_EQ(resets(b) - beforeB, c.resets);
        EXPECT_EQ(queued(), json::array());
    }
}

// The panel's "clear saved passwords" while a page's command stands at a
// prompt: it waits for nobody, other sites' providers are reset at once and
// their next requests run, and the prompting session's reset is owed to it:
// settled by its next command before that touches the provider, or once its
// last request ends, and only once.
TEST_F(SessionManagerTest, ClearingSavedSecretsWaitsForNoPrompt) {
    const std::string bank = manager_.openSession("", kBank, true);
    const std::string shop = manager_.openSession("", kEvil, true);
    const auto prompting = manager_.getSession(bank, kBank);
    const void* provider = prompting->provider().get();

    std::promise<void> standing;
    std::promise<void> answered;
    std::thread command([&] {
        const Session::RequestMark running(*prompting);
        const ProviderTurn turn(provider);
        standing.set_value();
        answered.get_future().wait();
    });
    standing.get_future().wait();
    std::optional<Session::RequestMark> queuedBehind(std::in_place, *prompting);

    queue(json::array({17}));
    auto cleared = std::async(std::launch::async, [&] { manager_.processPendingCommands(); });
    const bool waitedForNobody =
        cleared.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(waitedForNobody) << "the clear waited for the prompt";
    EXPECT_EQ(resets(shop), 1);
    EXPECT_EQ(resets(bank), 0);
    { const Session::RequestMark next(*manager_.getSession(shop, kEvil)); }

    answered.set_value();
    command.join();
    cleared.get();
    // The request queued behind the prompt runs its command now: the reset
    // comes first.
    EXPECT_EQ(resets(bank), 0);
    OwedResets::instance().settle(provider);
    EXPECT_EQ(resets(bank), 1);
    queuedBehind.reset();
    EXPECT_EQ(resets(bank), 1);

    // Owed while a request runs and never settled by a command: the end of
    // the session's last request settles it.
    std::optional<Session::RequestMark> running(std::in_place, *prompting);
    manager_.resetAll();
    EXPECT_EQ(resets(bank), 1);
    running.reset();
    EXPECT_EQ(resets(bank), 2);
}

TEST_F(SessionManagerTest, PendingQueueIsNotRewrittenWhenEmptyOrNotAnArray) {
    manager_.openSession("", kBank, true);
    for (const json& value : {json::array(), json("17"), json(17)}) {
        SCOPED_TRACE(value.dump());
        queue(value);
        struct stat before {};
        ASSERT_EQ(::stat(settingsFilePath().c_str(), &before), 0);
        manager_.processPendingCommands();
        struct stat after {};
        ASSERT_EQ(::stat(settingsFilePath().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

// A settings file already found empty is not read again while it stays as
// it is; a queue written afterwards is still run.
TEST_F(SessionManagerTest, PendingQueueWrittenAfterAnUnchangedCheckIsRun) {
    const std::string a = manager_.openSession("", kBank, true);
    queue(json::array());
    const timespec longAgo[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, settingsFilePath().c_str(), longAgo, 0), 0);
    manager_.processPendingCommands();
    manager_.processPendingCommands();
    EXPECT_EQ(resets(a), 0);
    queue(json::array({17}));
    manager_.processPendingCommands();
    EXPECT_EQ(resets(a), 1);
    EXPECT_EQ(queued(), json::array());
}

TEST_F(SessionManagerTest, ClientIdIsMadeOnceAndWrittenBackWhenLost) {
    const std::string id = manager_.clientId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{64}")));
    EXPECT_EQ(getSignerId(), id);

    const std::string session = manager_.openSession("", kBank, true);
    std::filesystem::remove(settingsFilePath());
    manager_.ping(session, kBank);
    EXPECT_EQ(manager_.clientId(), id);
    EXPECT_EQ(getSignerId(), id);

    // A stored id of the right length is taken as it is.
    const std::string stored(64, 'z');
    setSignerId(stored);
    SessionManager another(providers_, clock_);
    EXPECT_EQ(another.clientId(), stored);
}

TEST_F(SessionManagerTest, SessionInfo) {
    const std::string id = manager_.openSession("Root", kBank, true);
    const auto session = manager_.getSession(id, kBank);
    EXPECT_EQ(session->info(*providers_, kBank),
              json({{"root", "Root"}, {"host", kBank}, {"time", clock_->now()}}));
    providers_->fake(session->provider())->hasKeyStore = true;
    EXPECT_TRUE(session->info(*providers_, kBank).contains("keystore"));
}

TEST_F(SessionManagerTest, RootsAndHostsTheSettingsFileCannotHoldAreRefused) {
    EXPECT_THROW(manager_.openSession("a=b", kBank, true), InvalidParam);
    EXPECT_THROW(manager_.openSession("", "https://x@y.ru", true), InvalidParam);
    EXPECT_TRUE(manager_.listSessions("").empty());
}

// Opening a session points the token modules at the host folder: a module
// placed there is the one loaded, before any of its name on the system path.
class SessionTokenModulesIntegration : public HostFolderTest {};

bool isMapped(const std::filesystem::path& file) {
    std::ifstream maps("/proc/self/maps");
    const std::string wanted = std::filesystem::canonical(file).string();
    for (std::string line; std::getline(maps, line);) {
        if (line.size() >= wanted.size() &&
            line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0) {
            return true;
        }
    }
    return false;
}

TEST_F(SessionTokenModulesIntegration, VendorAndKamvoModulesComeFromTheHostFolder) {
    const std::filesystem::path softHsm = "/usr/lib/softhsm/libsofthsm2.so";
    ASSERT_TRUE(std::filesystem::exists(softHsm));
    testsupport::TemporaryFolder tokens;
    testsupport::writeFile(tokens / "softhsm2.conf",
                           testsupport::bytesOf("directories.tokendir = " + tokens.path() +
                                                "\nobjectstore.backend = file\n"));
    const testsupport::ScopedEnvironment config("SOFTHSM2_CONF",
                                                (tokens / "softhsm2.conf").string());
    const std::filesystem::path jacarta = std::filesystem::path(hostFolder()) / "libjcPKCS11-2.so";
    const std::filesystem::path kamvo = std::filesystem::path(hostFolder()) / "libpkcs11-kamvo.so";
    std::filesystem::copy_file(softHsm, jacarta);
    std::filesystem::copy_file(softHsm, kamvo);

    SessionManager manager(std::make_shared<FakeProviderAccess>(), std::make_shared<ManualClock>());
    manager.openSession("", kBank, true);
    const std::pair<std::string, std::filesystem::path> modules[] = {
        {pkcs11::jacarta2ModulePath(), jacarta}, {pkcs11::kamvoModulePath(), kamvo}};
    for (const auto& [name, file] : modules) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(isMapped(file));
        const auto module = Pkcs11::instance(name, false);
        EXPECT_TRUE(isMapped(file));
    }
    setJacarta2Path(nullptr, 0);
    setMsKeyKamvoPkcs11Path(nullptr, 0);
}

}  // namespace

}  // namespace session_manager_test
