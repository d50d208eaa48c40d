#include "panel/widgets/gtk_gui_call.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "panel/widgets/gui_thread.h"
#include "tests/panel/support/gui_thread_release.h"

namespace gtk_gui_call_test {

namespace {

using namespace std::chrono_literals;

class ClaimedGuiThread {
public:
    ClaimedGuiThread() { gui::claimCurrentThread(); }
    ~ClaimedGuiThread() { gui::releaseGuiThread(); }
    ClaimedGuiThread(const ClaimedGuiThread&) = delete;
    ClaimedGuiThread& operator=(const ClaimedGuiThread&) = delete;
};

// A worker that reaches the GUI thread while that thread is still busy
// making its windows; the loop comes only after.
class EarlyWorker {
public:
    template <typename Work>
    explicit EarlyWorker(Work work)
        : thread_([this, work] {
              try {
                  work();
              } catch (const std::exception& error) {
                  error_ = error.what();
              }
              done_ = true;
              g_main_context_wakeup(nullptr);
          }) {}
    ~EarlyWorker() { thread_.join(); }
    EarlyWorker(const EarlyWorker&) = delete;
    EarlyWorker& operator=(const EarlyWorker&) = delete;

    // The GUI thread's loop, from after its start-up until the worker ends.
    void runLoopUntilDone() {
        std::this_thread::sleep_for(100ms);
        while (!done_) {
            g_main_context_iteration(nullptr, TRUE);
        }
    }
    const std::string& error() const { return error_; }

private:
    std::atomic<bool> done_{false};
    std::string error_;
    std::thread thread_;
};

TEST(GuiCall, WorkOfAWorkerStartedBeforeTheLoopRunsOnTheGuiThread) {
    ClaimedGuiThread claim;
    const gui::MainContextHold hold;
    std::thread::id ranOn;
    EarlyWorker worker([&ranOn] { gui::call([&ranOn] { ranOn = std::this_thread::get_id(); }); });
    worker.runLoopUntilDone();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(GuiCall, ResultsAndErrorsOfTheGuiThreadReachTheWorker) {
    ClaimedGuiThread claim;
    const gui::MainContextHold hold;
    int answer = 0;
    EarlyWorker worker([&answer] {
        answer = gui::call([] { return 42; });
        gui::call([] { throw std::runtime_error("no window"); });
    });
    worker.runLoopUntilDone();
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(worker.error(), "no window");
}

}  // namespace

}  // namespace gtk_gui_call_test
