// The panel window's host calls run as the panel's counted background work:
// a window closed while a tab's call runs is not touched by its answer, what
// the call held of the window goes on the GUI thread, and the panel's end
// waits for the call until then.

#include "panel/screens/panel_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "panel/widgets/background_work.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/gtk_widgets.h"
#include "panel/widgets/gui_thread.h"
#include "tests/panel/gtk_main_thread.h"
#include "tests/panel/support/fake_services.h"
#include "tests/panel/support/screens_fixture.h"
#include "tests/support/test_event.h"

namespace panel_window_test {

namespace {

// What the test owns of a host call for a window: the call's steps, and
// where the window's parts that the call holds went. Those parts are GTK's
// and may be dropped only on the GUI thread.
struct HostCallProbe {
    testsupport::Event called;
    testsupport::Event answer;
    testsupport::Event ended;
    std::atomic<bool> shown = false;
    std::atomic<bool> dropped = false;
    testsupport::Event tabGone;
    std::atomic<bool> tabGoneOnGuiThread = false;
    testsupport::Event controlGone;
    std::atomic<bool> controlGoneOnGuiThread = false;
};

// A tab whose host call answers only when the test lets it, then shows the
// answer on the box the user chose from (turns it off).
class SlowHostTab : public TabController {
public:
    explicit SlowHostTab(std::shared_ptr<HostCallProbe> probe) : probe_(std::move(probe)) {}
    ~SlowHostTab() override {
        probe_->tabGoneOnGuiThread = gui::isGuiThread();
        probe_->tabGone.set();
    }

    void enter(PanelWindow&, const std::vector<WidgetEntry>&) override {}
    bool executeCommand(int32_t) override { return true; }
    void tick(uint8_t) override {}
    void closeInfoWindows() override {}

    void onSelectionChange(WidgetImp& box) override {
        probe_->called.set();
        probe_->answer.wait();
        try {
            gui::call([&box] { box.enable(false); });
            probe_->shown = true;
        } catch (const gui::WindowGone&) {
            probe_->dropped = true;
            probe_->ended.set();
            throw;
        }
        probe_->ended.set();
    }

private:
    std::shared_ptr<HostCallProbe> probe_;
};

// Told by GLib when the box's GTK control is finalized.
void noteControlGone(gpointer data, GObject*) {
    auto* probe = static_cast<HostCallProbe*>(data);
    probe->controlGoneOnGuiThread = gui::isGuiThread();
    probe->controlGone.set();
}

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
        const auto probe = std::make_shared<HostCallProbe>();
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
            g_object_weak_ref(G_OBJECT(dynamic_cast<GtkPanelWidget&>(*box).handle()),
                              noteControlGone, probe.get());
            // The window and the call hold the tab, the test only its probe.
            window->setTabController(window->currentTab(), std::make_shared<SlowHostTab>(probe));
            window->onSelectionChange(*box);
        });
        ASSERT_TRUE(probe->called.wait());
        if (c.closedFirst) {
            gui::call([&] {
                window->destroy();
                window.reset();
            });
        }
        // The call is counted while it runs.
        EXPECT_FALSE(panel::waitForBackgroundWork(std::chrono::milliseconds(0)));
        probe->answer.set();
        // The panel's end waits on the GUI thread, which serves the call's
        // way back meanwhile.
        EXPECT_TRUE(
            gui::call([] { return panel::waitForBackgroundWork(testsupport::kSafetyNet); }));
        EXPECT_TRUE(probe->ended.isSet());
        EXPECT_EQ(probe->shown.load(), !c.closedFirst);
        EXPECT_EQ(probe->dropped.load(), c.closedFirst);
        if (window) {
            EXPECT_FALSE(gui::call([&] { return box->isEnabled(); }));
            // The call has let go of the window's parts: they go with it.
            EXPECT_FALSE(probe->tabGone.isSet());
            gui::call([&] {
                window->destroy();
                window.reset();
            });
        } else {
            // The call held the window's last parts, and was counted until
            // it had let go of them.
            EXPECT_TRUE(probe->tabGone.isSet());
            EXPECT_TRUE(probe->controlGone.isSet());
        }
        ASSERT_TRUE(probe->tabGone.wait());
        ASSERT_TRUE(probe->controlGone.wait());
        EXPECT_TRUE(probe->tabGoneOnGuiThread.load());
        EXPECT_TRUE(probe->controlGoneOnGuiThread.load());
    }
}

}  // namespace

}  // namespace panel_window_test
