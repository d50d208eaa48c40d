/*
 * Drives the shared window logic through a scripted window, a fake host controller and the error
 * log in the host folder, so it needs no real window or host. Each test puts widgets on window_
 * through the factory calls, runs an operation and reads the outcome from the widgets, from
 * counters in the fake or from the log. Restarts run on a background thread, so the tests that
 * expect one wait for the fake to report the start. The catalogue language outlives a test, and
 * the expected Russian texts rely on TearDown setting it back.
 */
#include "panel/widgets/window_imp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "common/basic_exception.h"
#include "panel/widgets/gui_thread.h"
#include "panel/widgets/panel_messages.h"
#include "signer/testing/host_folder_fixture.h"
#include "tests/panel/support/fake_services.h"
#include "tests/panel/support/gui_thread_release.h"
#include "tests/panel/support/scripted_backend.h"

namespace window_imp_test {

namespace {

WidgetInfo onTab(int32_t tabIndex, std::string text = {}) {
    WidgetInfo info;
    info.tabIndex = tabIndex;
    info.text = std::move(text);
    return info;
}

class WidgetCoreTest : public HostFolderTest {
protected:
    void SetUp() override {
        HostFolderTest::SetUp();
        window_ = std::make_shared<ScriptedWindow>(
            WindowInfo{"QSCP-001001", 480, 370, "PANEL_WINDOW_IMP", 1000}, log_);
        ASSERT_TRUE(window_->create());
    }
    void TearDown() override {
        gui::releaseGuiThread();
        // The retranslate test switches the catalogue to English; without this reset a later test
        // in the same process would compare Russian texts with English ones.
        setPanelCatalogLanguage(kLanguageRussian);
        HostFolderTest::TearDown();
    }

    void addLabel(int32_t id, int32_t tabIndex) {
        window_->addLabel(LabelInfo{id, onTab(tabIndex)});
    }

    // The widgets the refresh writes (2, 3, 4) and the stop button 8.
    void addStatusWidgets() {
        // updateServerStatus finds these by id, and getWidget throws for a missing one: 2, 3 and 4
        // are needed on every refresh, 8 only while the host is down with fewer than 10 starts
        // made.
        window_->addSyslink(ButtonInfo{2, 15, onTab(0), nullptr});
        addLabel(3, 0);
        addLabel(4, 0);
        window_->addButton(ButtonInfo{8, 2, onTab(0), std::make_shared<Command>(2)});
    }

    int logLinesWith(const std::string& text) const {
        const auto lines = errorLogLines();
        // Only the end of each line is compared, so whatever the log puts before the message does
        // not matter.
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [&](const auto& line) { return line.ends_with(text); }));
    }

    // GoogleTest builds a new fixture object for each test, so the fake's counters start afresh; a
    // test that loops over cases has to replace host_ itself.
    std::shared_ptr<ScriptedLog> log_ = std::make_shared<ScriptedLog>();
    std::shared_ptr<ScriptedWindow> window_;
    std::shared_ptr<FakeHostController> host_ = std::make_shared<FakeHostController>();
};

// The groups are added in the order 2, -1, 0, but the map sorts its keys, so the search meets -1
// first whatever the order of adding.
TEST_F(WidgetCoreTest, LookupVisitsTabGroupsInAscendingOrderAndNamesAMissingId) {
    window_->addLabel(LabelInfo{8, onTab(2, "on tab 2")});
    window_->addLabel(LabelInfo{8, onTab(-1, "on no tab")});
    window_->addLabel(LabelInfo{8, onTab(0, "on tab 0")});
    EXPECT_EQ(window_->getWidget(8)->displayText(), "on no tab");
    for (int32_t id : {99, -5}) {
        try {
            window_->getWidget(id);
            ADD_FAILURE() << id;
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()), "widget is not found: " + std::to_string(id));
        }
    }
    // findWidget gets the entries of tab 2 alone, so the same id 8 now yields the label that
    // getWidget passed over.
    const auto& entries = window_->widgets().at(2);
    EXPECT_THROW(findWidget(entries, 3), std::logic_error);
    EXPECT_EQ(findWidget(entries, 8)->displayText(), "on tab 2");
}

// Widget 10 belongs to group -1, which showTab skips while hiding, so it stays visible through
// every step here.
TEST_F(WidgetCoreTest, ShowTabHidesEveryTabPageWidgetAndShowsOneGroup) {
    addLabel(10, -1);
    addLabel(11, 1);
    addLabel(12, 2);
    window_->showTab(2);
    EXPECT_TRUE(window_->scriptedWidget(10)->isShown());
    EXPECT_FALSE(window_->scriptedWidget(11)->isShown());
    EXPECT_TRUE(window_->scriptedWidget(12)->isShown());

    // With -1 the hiding still happens, and the method returns before it looks up a group, so
    // nothing is shown again.
    window_->showTab(-1);
    EXPECT_TRUE(window_->scriptedWidget(10)->isShown());
    EXPECT_FALSE(window_->scriptedWidget(12)->isShown());

    // A tab without widgets: the others are hidden first, then it fails.
    window_->showTabWidgets(1);
    EXPECT_THROW(window_->showTab(3), std::out_of_range);
    EXPECT_FALSE(window_->scriptedWidget(11)->isShown());
    EXPECT_TRUE(window_->scriptedWidget(10)->isShown());

    // -1 is answered before the map lookup, whereas tab 3 reaches at() and throws because no
    // widget was added there.
    EXPECT_EQ(window_->showTabWidgets(-1), -1);
    EXPECT_THROW(window_->showTabWidgets(3), std::out_of_range);
}

// The commands add 1, 10 and 100 to runs, so the sum tells which of them ran: 1 means only the
// button on tab 1, and 101 means the menu entry followed it once.
TEST_F(WidgetCoreTest, CommandsRunFromTheFirstWidgetThenTheTrayMenu) {
    int runs = 0;
    window_->addButton(
        ButtonInfo{20, 12, onTab(1), std::make_shared<Command>(12, [&] { runs += 1; })});
    window_->addButton(
        ButtonInfo{21, 12, onTab(2), std::make_shared<Command>(12, [&] { runs += 10; })});
    // This label sits in the group searched first, but its command id is 0, so the search for 12
    // passes it by.
    addLabel(22, -1);
    EXPECT_TRUE(window_->executeCommand(12));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(window_->getWidget(22)->commandId(), 0);
    window_->getWidget(22)->execute();  // a label has nothing to run

    EXPECT_FALSE(window_->executeCommand(6));  // no widget, no menu
    window_->createTrayMenu({});
    window_->addMenuItem(
        MenuItem{"QSCP-003002", std::make_shared<Command>(6, [&] { runs += 100; })});
    EXPECT_TRUE(window_->executeCommand(6));
    EXPECT_EQ(runs, 101);
}

// A running host fails the first condition of the refresh, so neither the stop button nor
// pollRestart is consulted.
TEST_F(WidgetCoreTest, RefreshWhileTheHostRunsStartsNothing) {
    addStatusWidgets();
    host_->running = true;
    EXPECT_TRUE(window_->updateServerStatus(host_));
    EXPECT_EQ(window_->scriptedWidget(2)->displayText(), "<a>127.0.0.1:5043</a>");
    EXPECT_EQ(window_->scriptedWidget(2)->toolTip(), "https://127.0.0.1:5043");
    EXPECT_EQ(window_->scriptedWidget(3)->displayText(), "Запущен");
    EXPECT_EQ(window_->scriptedWidget(4)->displayText(), host_->uptime);
    EXPECT_EQ(host_->pollCalls, 0);
    EXPECT_EQ(logLinesWith("retry to start server"), 0);
}

TEST_F(WidgetCoreTest, RefreshRestartsAHostThatWentAwayUnderTheRules) {
    struct Case {
        const char* name;
        int32_t attempts;
        bool stopButtonEnabled;
        bool restartAllowed;
        int polls;
        bool restarts;
    };
    // Columns after the name: starts already made, stop button enabled, answer of pollRestart,
    // expected polls, expected restart. An enabled button short-circuits the poll, hence 0 polls
    // in the first row. Nine attempts are still below the limit of 10, so the third row does ask;
    // with ten the last row skips everything, although both button and controller would allow a
    // start.
    const Case cases[] = {
        {"just gone: started without asking", 0, true, false, 0, true},
        {"down before: the controller allows", 3, false, true, 1, true},
        {"down before: the controller refuses", 9, false, false, 1, false},
        {"ten attempts made", 10, true, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_ = std::make_shared<ScriptedWindow>(WindowInfo{"QSCP-001001", 1, 1, "P", 0}, log_);
        window_->create();
        addStatusWidgets();
        window_->createTrayMenu({});
        window_->addMenuItem(MenuItem{"QSCP-000002", std::make_shared<Command>(2)});
        window_->getWidget(8)->enable(c.stopButtonEnabled);
        // A new fake sets the poll count back to zero for this case. A restart thread from the
        // case before keeps its own shared pointer, so replacing host_ cannot destroy the object
        // it is using.
        host_ = std::make_shared<FakeHostController>();
        host_->attempts = c.attempts;
        host_->restartAllowed = c.restartAllowed;
        // Lines from the previous case would otherwise be counted too, and the expected number is
        // exactly 1 or 0.
        std::filesystem::remove(hostFolder() + "/logs/error.log");

        EXPECT_FALSE(window_->updateServerStatus(host_));

        EXPECT_EQ(host_->pollCalls, c.polls);
        EXPECT_EQ(logLinesWith("retry to start server"), c.restarts ? 1 : 0);
        if (c.restarts) {
            EXPECT_TRUE(host_->waitForStarts(1));
        }
        // The widgets and the tray menu follow the state either way.
        EXPECT_EQ(window_->scriptedWidget(2)->displayText(), "-");
        EXPECT_EQ(window_->scriptedWidget(3)->displayText(), "Остановлен");
        EXPECT_EQ(window_->scriptedWidget(4)->displayText(), "-");
        // The entry was added with command 2 and must now carry 1, since the refresh also updates
        // the menu for a stopped host.
        EXPECT_EQ(window_->menu()->items().at(0).id(), 1);
    }
}

TEST_F(WidgetCoreTest, AFailedRestartIsLoggedAndDoesNotEndThePanel) {
    addStatusWidgets();
    host_->startThrows = true;
    window_->updateServerStatus(host_);
    ASSERT_TRUE(host_->waitForStarts(1));
    // The log line is written after start has thrown, which may be later than waitForStarts
    // returns, so this polls up to 200 times at 10 ms, about two seconds, and leaves at the first
    // hit.
    for (int i = 0; i < 200 && logLinesWith("host start failed") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(logLinesWith("host start failed"), 1);
}

TEST_F(WidgetCoreTest, RetranslateTakesTheCurrentLanguageForCodesOnly) {
    // Only this widget has a textKey; the label below has plain text, which must survive the
    // change of language.
    WidgetInfo coded = onTab(0, "Очистить");
    coded.textKey = "QSCP-000011";
    window_->addButton(ButtonInfo{5, 8, coded, nullptr});
    window_->addLabel(LabelInfo{6, onTab(0, "literal")});
    setPanelCatalogLanguage(kLanguageEnglish);
    window_->retranslate();
    EXPECT_EQ(window_->caption(), "QUOLT Signer Control Panel");
    EXPECT_EQ(window_->getWidget(5)->text(), "Clear");
    EXPECT_EQ(window_->getWidget(6)->text(), "literal");
}

TEST_F(WidgetCoreTest, WidgetsChangeOnlyOnTheGuiThread) {
    addLabel(3, 0);
    const auto widget = window_->getWidget(3);
    bool setTextFailed = false;
    bool storeFailed = false;
    std::thread worker([&] {
        // Each call is caught inside the thread, because an exception leaving a thread function
        // ends the process.
        try {
            widget->setText("from a worker");
        } catch (const std::logic_error&) {
            setTextFailed = true;
        }
        try {
            widget->storeText("from a worker");
        } catch (const std::logic_error&) {
            storeFailed = true;
        }
    });
    // Joining first makes the plain bool flags readable here without a lock.
    worker.join();
    EXPECT_TRUE(setTextFailed);
    EXPECT_TRUE(storeFailed);
    EXPECT_EQ(widget->text(), "");
}

TEST_F(WidgetCoreTest, AWindowThatCannotBeCreatedFailsTheFacade) {
    auto broken = std::make_shared<ScriptedWindow>(WindowInfo{"QSCP-001001", 1, 1, "P", 0}, log_,
                                                   WindowScript{false, false});
    // The Window constructor throws when create() answers false, so reaching ADD_FAILURE means the
    // failure was swallowed.
    try {
        Window window(broken);
        ADD_FAILURE();
    } catch (const BasicException& error) {
        EXPECT_STREQ(error.what(), "Ошибка создания окна панели управления");
    }
}

}  // namespace

}  // namespace window_imp_test
