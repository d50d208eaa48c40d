#include "panel/widgets/background_work.h"

#include <glib.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/error_log.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/gui_thread.h"

namespace panel {
namespace {

// How often the GUI thread, waiting for the work's end, looks again.
constexpr std::chrono::milliseconds kServeInterval{10};

std::mutex runningMutex;
std::condition_variable runningChanged;
int running = 0;

void finished() {
    std::lock_guard lock(runningMutex);
    --running;
    runningChanged.notify_all();
}

}  // namespace

void startBackgroundWork(std::function<void()> work) {
    {
        std::lock_guard lock(runningMutex);
        ++running;
    }
    try {
        std::thread([work = std::move(work), window = gui::boundWindow()] {
            try {
                const gui::WindowBound bound(window);
                work();
            } catch (const gui::WindowGone&) {
                // The window the work was for has gone: nobody waits for it.
            } catch (const std::exception& error) {
                writeErrorLog(error.what());
            }
            finished();
        }).detach();
    } catch (...) {
        finished();
        throw;
    }
}

bool waitForBackgroundWork(std::chrono::milliseconds limit) {
    const auto none = [] { return running == 0; };
    std::unique_lock lock(runningMutex);
    if (!gui::isGuiThread()) {
        return runningChanged.wait_for(lock, limit, none);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!none() && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        lock.lock();
        runningChanged.wait_for(lock, kServeInterval, none);
    }
    return none();
}

}  // namespace panel
