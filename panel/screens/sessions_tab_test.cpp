/*
 * Drives the sessions tab with a lambda in place of the host, a scripted page for its widgets,
 * recorded windows and a clock the tests set. A fixture test sets the host's answer with
 * hostSends, calls refresh or onSelectionChange directly, so that fetching and filling are done on
 * return, and then reads texts and enabled states through gui::call. The message catalogue is
 * shared by the tests, so its language is put back after each one that changes it.
 */
#include "panel/screens/sessions_tab.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "common/message_catalog.h"
#include "tests/panel/support/screens_fixture.h"

namespace sessions_tab_test {

namespace {

using nlohmann::json;
using paneltest::RecordingWindows;

// A fixed present: session times are counted back from it, so the expected idle texts do not
// depend on the machine's clock.
constexpr int64_t kNow = 1'800'000'000;

// An idle of 75 gives the time 1'799'999'925, which the tab subtracts from kNow to get 75 again. A
// null store or key stands for one not chosen yet.
json session(const std::string& host, int64_t idle, json store = nullptr, json key = nullptr) {
    return {{"root", "https://" + host + "/"},
            {"host", host},
            {"time", kNow - idle},
            {"keystore", std::move(store)},
            {"keyInfo", std::move(key)}};
}

// The cryptoType of this store and the next decides the token link: enabled for rutoken_3000, not
// for cryptopro.
const json kToken{{"id", "RT-1"}, {"cryptoType", "rutoken_3000"}, {"cryptoName", "Rutoken"}};
const json kCsp{{"id", "CP-1"}, {"cryptoType", "cryptopro"}, {"cryptoName", "CryptoPro"}};
// Its cryptoName differs from both stores' names, so label 34 shows which record it was taken
// from.
const json kKey{{"keyAlias", "signing key"}, {"cryptoName", "GOST key"}, {"systemId", 3}};

class SessionsTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        language_ = panelCatalog.language();
        panelCatalog.setLanguage(kLanguageEnglish);
        page_ = gui::call([] { return paneltest::scriptedPage(PanelWindow::kSessionsTab); });
        // Both ways a host can fail are covered: hostDown_ makes this throw, and
        // hostSends(nullptr) makes it return null.
        tab_ = std::make_shared<SessionsTab>(
            [this] {
                std::lock_guard lock(mutex_);
                if (hostDown_) {
                    throw std::runtime_error("the host does not answer");
                }
                return list_;
            },
            windows_, [this] { return now_.load(); });
        // Used instead of enter, which would start a background refresh that the test does not
        // control.
        tab_->setContext(page_->widgets().at(PanelWindow::kSessionsTab));
    }
    void TearDown() override { panelCatalog.setLanguage(language_); }

    // Changes only what the next fetch returns; the page stays as it is until refresh or a choice.
    void hostSends(json list) {
        std::lock_guard lock(mutex_);
        list_ = std::move(list);
    }
    std::string text(int32_t id) const {
        return gui::call([&] { return page_->getWidget(id)->text(); });
    }
    bool enabled(int32_t id) const {
        return gui::call([&] { return page_->getWidget(id)->isEnabled(); });
    }
    // Call it inside gui::call, as the tests do, since the box is a widget.
    ComboboxItems& box() const { return dynamic_cast<ComboboxItems&>(*page_->getWidget(31)); }
    int32_t selected() const {
        return gui::call([&] { return box().selectedIndex(); });
    }

    // Declared before the page, windows and tab, so it is destroyed after them.
    paneltest::GuiLoop gui_;
    int language_ = kLanguageRussian;
    // Guards list_ and hostDown_, which the host lambda reads.
    std::mutex mutex_;
    json list_ = json::array();
    bool hostDown_ = false;
    // Atomic because the test thread moves it while the GUI thread reads it in updateIdleTime.
    std::atomic<int64_t> now_{kNow};
    std::shared_ptr<ScriptedWindow> page_;
    std::shared_ptr<RecordingWindows> windows_ = std::make_shared<RecordingWindows>();
    std::shared_ptr<SessionsTab> tab_;
};

// The last case is 360001 seconds: 6000 minutes and 1 second, so the minutes may outgrow two
// digits.
TEST(SessionsTab, IdleTimeText) {
    const int language = panelCatalog.language();
    panelCatalog.setLanguage(kLanguageEnglish);
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {{0, "-"},
                 {-5, "-"},
                 {75, "01m. : 15s."},
                 {59, "00m. : 59s."},
                 {3600, "60m. : 00s."},
                 {6000 * 60 + 1, "6000m. : 01s."}};
    for (const auto& c : cases) {
        EXPECT_EQ(idleTimeText(c.seconds), c.text) << c.seconds;
    }
    panelCatalog.setLanguage(kLanguageRussian);
    EXPECT_EQ(idleTimeText(75), "01м. : 15с.");
    // No fixture restores the language for this test.
    panelCatalog.setLanguage(language);
}

// The cases share one tab, and refresh fills only when the list changed, so neighbouring cases
// must have different sessions. The first differs from the null the tab starts with. An idle of 0,
// as in the CSP case, shows "-".
TEST_F(SessionsTabTest, FillsTheSelectedSession) {
    const struct {
        const char* name;
        json sessions;
        std::vector<std::string> labels;  // 32, 33, 34, 36, 38
        bool tokenLink;
        bool keyLink;
    } cases[] = {
        {"no sessions", json::array(), {"-", "-", "-", "-", "-"}, false, false},
        {"no key store",
         json::array({session("bank.example", 75)}),
         {"https://bank.example/", "01m. : 15s.", "-", "-", "-"},
         false,
         false},
        {"a token store with a key",
         json::array({session("bank.example", 5, kToken, kKey)}),
         {"https://bank.example/", "00m. : 05s.", "GOST key", "RT-1", "signing key"},
         true,
         true},
        {"a token store without key",
         json::array({session("bank.example", 5, kToken)}),
         {"https://bank.example/", "00m. : 05s.", "Rutoken", "RT-1", "-"},
         true,
         false},
        {"a CSP store with a key",
         json::array({session("bank.example", 0, kCsp, kKey)}),
         {"https://bank.example/", "-", "GOST key", "CP-1", "signing key"},
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSends(c.sessions);
        tab_->refresh();
        const std::vector<std::string> shown{text(32), text(33), text(34), text(36), text(38)};
        EXPECT_EQ(shown, c.labels);
        EXPECT_EQ(enabled(35), c.tokenLink);
        EXPECT_EQ(enabled(37), c.keyLink);
        // An empty box is expected to read as disabled although fill ends by enabling it.
        EXPECT_EQ(enabled(31), !c.sessions.empty());
    }
}

TEST_F(SessionsTabTest, IdleTimeCountsUpAndAnUnchangedListKeepsTheChoice) {
    hostSends(json::array({session("a.example", 10), session("b.example", 20)}));
    tab_->refresh();
    gui::call([&] { box().select(1); });
    // The test reports the choice itself, in the role of the window that forwards it in the panel.
    tab_->onSelectionChange(*page_->getWidget(31));
    EXPECT_EQ(text(32), "https://b.example/");
    // b.example was idle for 20 seconds; 50 more make 70, shown as 01m. and 10s.
    now_ += 50;
    gui::call([&] { tab_->updateIdleTime(); });
    EXPECT_EQ(text(33), "01m. : 10s.");
    // The same list again: nothing is refilled.
    tab_->refresh();
    EXPECT_EQ(selected(), 1);
    EXPECT_EQ(text(33), "01m. : 10s.");
    // A changed list keeps the index while it exists.
    hostSends(json::array(
        {session("a.example", 10), session("c.example", 30), session("d.example", 40)}));
    tab_->refresh();
    EXPECT_EQ(selected(), 1);
    // The choice is kept by position and not by host: row 1 was b.example and is now c.example.
    EXPECT_EQ(text(32), "https://c.example/");
    hostSends(json::array({session("a.example", 10)}));
    tab_->refresh();
    // Row 1 is gone, so the selection falls back to the first row.
    EXPECT_EQ(selected(), 0);
    // A host that stopped answering leaves the list as it was.
    {
        std::lock_guard lock(mutex_);
        hostDown_ = true;
    }
    // The exception ends inside refresh, before sessions_ or a label changes.
    tab_->refresh();
    EXPECT_EQ(text(32), "https://a.example/");
}

// The host controller answers null when the host does not answer (stopped,
// restarting, not yet found): the sessions and texts shown stay, whether a
// tick or the user's choice asked.
TEST_F(SessionsTabTest, ANullAnswerLeavesTheSessionShown) {
    hostSends(json::array({session("bank.example", 5, kToken, kKey)}));
    tab_->refresh();
    const std::vector<std::string> shown{text(32), text(34), text(36), text(38)};
    ASSERT_EQ(shown, (std::vector<std::string>{"https://bank.example/", "GOST key", "RT-1",
                                               "signing key"}));
    hostSends(nullptr);
    for (const bool choice : {false, true}) {
        SCOPED_TRACE(choice ? "a choice in the list" : "a tick");
        if (choice) {
            // This path closes the info windows first, and the null answer then stops it before
            // the list is replaced.
            tab_->onSelectionChange(*page_->getWidget(31));
        } else {
            tab_->refresh();
        }
        EXPECT_EQ((std::vector<std::string>{text(32), text(34), text(36), text(38)}), shown);
        EXPECT_EQ(gui::call([&] { return box().items().size(); }), 1U);
        // The links are set in fill, which a null answer does not reach.
        EXPECT_TRUE(enabled(37));
    }
}

TEST_F(SessionsTabTest, LinksOpenReadOnlyWindowsOneOfAKind) {
    hostSends(json::array({session("bank.example", 5, kToken, kKey)}));
    tab_->refresh();
    EXPECT_TRUE(gui::call([&] { return tab_->executeCommand(18); }));
    EXPECT_TRUE(gui::call([&] { return tab_->executeCommand(25); }));
    ASSERT_EQ(windows_->shown.size(), 2U);
    EXPECT_EQ(windows_->shown[0]->kind, "key");
    EXPECT_EQ(windows_->shown[0]->record, kKey);
    EXPECT_EQ(windows_->shown[1]->kind, "token");
    EXPECT_EQ(windows_->shown[1]->record, kToken);
    for (const auto& window : windows_->shown) {
        EXPECT_TRUE(window->readOnly);
    }
    // A second key window while one is open is refused (and logged).
    EXPECT_TRUE(gui::call([&] { return tab_->executeCommand(18); }));
    EXPECT_EQ(windows_->shown.size(), 2U);
    // A new choice in the list closes both.
    tab_->onSelectionChange(*page_->getWidget(31));
    EXPECT_FALSE(windows_->shown[0]->open);
    EXPECT_FALSE(windows_->shown[1]->open);
    // No session: the links do nothing.
    hostSends(json::array());
    tab_->refresh();
    // With no row selected the command returns early. Both windows are already closed, so an
    // unchanged count cannot come from the one-of-a-kind refusal.
    gui::call([&] { tab_->executeCommand(18); });
    EXPECT_EQ(windows_->shown.size(), 2U);
}

}  // namespace

}  // namespace sessions_tab_test
