// The panel's background work gives what it captured back to the GUI thread,
// where windows and their widgets go, and stops being counted only once it
// has been dropped there.

#include "panel/widgets/background_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/gui_thread.h"
#include "tests/panel/support/gui_loop.h"
#include "tests/support/test_event.h"

namespace background_work_test {

namespace {

// Where a piece of work's captures went.
struct DropProbe {
    testsupport::Event dropped;
    std::atomic<bool> onGuiThread = false;
    std::atomic<std::thread::id> thread;
};

// What a piece of work captures: tells the probe where it goes.
class Capture {
public:
    explicit Capture(std::shared_ptr<DropProbe> probe) : probe_(std::move(probe)) {}
    ~Capture() {
        probe_->onGuiThread = gui::isGuiThread();
        probe_->thread = std::this_thread::get_id();
        probe_->dropped.set();
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

private:
    std::shared_ptr<DropProbe> probe_;
};

// The GUI thread's wait, as the panel's end runs it.
bool waitOnGuiThread(std::chrono::milliseconds limit) {
    return gui::call([limit] { return panel::waitForBackgroundWork(limit); });
}

TEST(BackgroundWork, WhatTheWorkHeldGoesOnTheGuiThreadBeforeItStopsBeingCounted) {
    enum class Ending { kReturns, kThrows, kMeetsItsWindowGone };
    const struct {
        const char* name;
        Ending ending;
    } cases[] = {
        {"the work returns", Ending::kReturns},
        {"the work fails", Ending::kThrows},
        {"the work's window has gone", Ending::kMeetsItsWindowGone},
    };
    const paneltest::GuiLoop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto probe = std::make_shared<DropProbe>();
        const auto window = std::make_shared<gui::WindowPresence>();
        auto release = std::make_shared<testsupport::Event>();
        {
            const gui::WindowBound bound(window);
            panel::startBackgroundWork(
                [capture = std::make_shared<Capture>(probe), release, ending = c.ending] {
                    release->wait();
                    if (ending == Ending::kThrows) {
                        throw std::runtime_error("the host call failed");
                    }
                    if (ending == Ending::kMeetsItsWindowGone) {
                        gui::call([] { FAIL() << "a GUI call of a window that has gone ran"; });
                    }
                });
        }
        if (c.ending == Ending::kMeetsItsWindowGone) {
            gui::call([&window] { window->close(); });
        }
        release->set();
        EXPECT_TRUE(waitOnGuiThread(testsupport::kSafetyNet));
        EXPECT_TRUE(probe->dropped.isSet());
        EXPECT_TRUE(probe->onGuiThread.load());
    }
}

TEST(BackgroundWork, AWaitThatGivesUpLeavesTheWorkToTheGuiThread) {
    const paneltest::GuiLoop loop;
    const auto probe = std::make_shared<DropProbe>();
    auto release = std::make_shared<testsupport::Event>();
    panel::startBackgroundWork(
        [capture = std::make_shared<Capture>(probe), release] { release->wait(); });
    // The panel's end gives up on work held at a prompt; the work ends later.
    EXPECT_FALSE(waitOnGuiThread(std::chrono::milliseconds(0)));
    EXPECT_FALSE(panel::waitForBackgroundWork(std::chrono::milliseconds(0)));
    release->set();
    ASSERT_TRUE(probe->dropped.wait());
    EXPECT_TRUE(probe->onGuiThread.load());
    EXPECT_TRUE(waitOnGuiThread(testsupport::kSafetyNet));
}

TEST(BackgroundWork, WithoutAGuiThreadTheWorkEndsWhereItRan) {
    const auto probe = std::make_shared<DropProbe>();
    panel::startBackgroundWork([capture = std::make_shared<Capture>(probe)] {});
    EXPECT_TRUE(panel::waitForBackgroundWork(testsupport::kSafetyNet));
    EXPECT_TRUE(probe->dropped.isSet());
    EXPECT_NE(probe->thread.load(), std::this_thread::get_id());
}

}  // namespace

}  // namespace background_work_test
