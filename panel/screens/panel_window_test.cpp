// The panel window's host calls run as the panel's counted background work:
// a window closed while a tab's call runs is not touched by its answer, and
// the panel's end waits for the call.

#include "panel/screens/panel_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "panel/widgets/background_work.h"
#include "panel/widgets/gtk_gui_call.h"
#include "tests/panel/gtk_main_thread.h"
#include "tests/panel/support/fake_services.h"
#include "tests/panel/support/screens_fixture.h"
#include "tests/support/test_event.h"

namespace panel_window_test {

namespace {

// A tab whose host call answers only when the test lets it, then shows the
// answer on the box the user chose from (turns it off).
class SlowHostTab : public TabController {
public:
    void enter(PanelWindow&, const std::vector<WidgetEntry>&) override {}
    bool executeCommand(int32_t) override { return true; }
    void tick(uint8_t) override {}
    void closeInfoWindows() override {}

    void onSelectionChange(WidgetImp& box) override {
        called.set();
        answer.wait();
        try {
            gui::call([&box] { box.enable(false); });
            shown = true;
        } catch (const gui::WindowGone&) {
            dropped = true;
            ended.set();
            throw;
        }
        ended.set();
    }

    testsupport::Event called;
    testsupport::Event answer;
    testsupport::Event ended;
    std::atomic<bool> shown = false;
    std::atomic<bool> dropped = false;
};

class PanelWindowTest : public paneltest::GtkDisplayTest {};

TEST_F(PanelWindowTest, ASelectionsHostCallOutlivesItsWindowWithoutTouchingIt) {
    const struct {
        const char* name;
        bool closedFirst;
    } cases[] = {
        {"the window stays: the answer is shown", false},
        {"the window closes while the call runs: the answer is dropped", true},
    };
    const auto description = paneltest::panelDescription();
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tab = std::make_shared<SlowHostTab>();
        std::shared_ptr<PanelWindow> window;
        WidgetImp* box = nullptr;
        gui::call([&] {
            WindowInfo info = description->windowInfo();
            info.className = "QS_TEST_PANEL_WINDOW_" + std::to_string(++made);
            // No refresh: the window has no host buttons to keep in step.
            info.updateTime = 0;
            window = std::make_shared<PanelWindow>(info, std::make_shared<FakeHostController>(),
                                                   std::make_shared<ScriptedDesktop>(), [] {});
            window->create();
            window->addTabpanel(description->tabpanels().front());
            ComboboxInfo list = description->comboboxes().front();
            list.info.tabIndex = -1;
            window->addCombobox(list);
            box = window->widgets().at(-1).back().widget.get();
            window->setTabController(window->currentTab(), tab);
            window->onSelectionChange(*box);
        });
        ASSERT_TRUE(tab->called.wait());
        if (c.closedFirst) {
            gui::call([&] {
                window->destroy();
                window.reset();
            });
        }
        // The call is counted while it runs.
        EXPECT_FALSE(panel::waitForBackgroundWork(std::chrono::milliseconds(0)));
        tab->answer.set();
        // The panel's end waits on the GUI thread, which serves the call's
        // way back meanwhile.
        EXPECT_TRUE(
            gui::call([] { return panel::waitForBackgroundWork(testsupport::kSafetyNet); }));
        EXPECT_TRUE(tab->ended.isSet());
        EXPECT_EQ(tab->shown.load(), !c.closedFirst);
        EXPECT_EQ(tab->dropped.load(), c.closedFirst);
        if (window) {
            EXPECT_FALSE(gui::call([&] { return box->isEnabled(); }));
            gui::call([&] {
                window->destroy();
                window.reset();
            });
        }
    }
}

}  // namespace

}  // namespace panel_window_test
