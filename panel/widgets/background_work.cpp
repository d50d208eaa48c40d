#include "panel/widgets/background_work.h"

#include <glib.h>

#include <algorithm>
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

std::mutex runningMutex;
std::condition_variable runningChanged;
int running = 0;

void finished() {
    {
        std::lock_guard lock(runningMutex);
        --running;
        runningChanged.notify_all();
    }
    // A thread that waits in the loop (the GUI thread, or any while none is
    // claimed) looks again.
    g_main_context_wakeup(nullptr);
}

// One piece of work from its start until the GUI thread has dropped it: the
// work with what it captured and the window it works for live as long as
// the task.
struct BackgroundTask {
    std::function<void()> work;
    std::shared_ptr<const gui::WindowPresence> window;
};

// Where the work's captures go: the GUI thread, or the worker while none is
// claimed.
void complete(std::unique_ptr<BackgroundTask> task) {
    task.reset();
    finished();
}

gboolean completeOnGuiThread(gpointer data) {
    complete(std::unique_ptr<BackgroundTask>(static_cast<BackgroundTask*>(data)));
    return G_SOURCE_REMOVE;
}

void run(std::unique_ptr<BackgroundTask> task) {
    // A failure is logged here, at once: the log is no GUI work, and the
    // GUI thread may be busy for a while yet.
    try {
        const gui::WindowBound bound(task->window);
        task->work();
    } catch (const gui::WindowGone&) {
        // The window the work was for has gone: nobody waits for it.
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
    } catch (...) {
        writeErrorLog("background work failed");
    }
    if (gui::isGuiThread()) {
        complete(std::move(task));
        return;
    }
    // Queued as a source of its own rather than through gui::call: the
    // worker does not wait, and the task reaches the GUI thread even when
    // the context is free, never running on this thread.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, completeOnGuiThread, task.release(), nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

gboolean keepWaiting(gpointer) {
    return G_SOURCE_CONTINUE;
}

}  // namespace

void startBackgroundWork(std::function<void()> work) {
    auto task = std::make_unique<BackgroundTask>();
    task->work = std::move(work);
    task->window = gui::boundWindow();
    {
        std::lock_guard lock(runningMutex);
        ++running;
    }
    try {
        std::thread([task = std::move(task)]() mutable { run(std::move(task)); }).detach();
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
    // The endings come to this thread as sources of its context: it sleeps
    // in the loop until one comes or the limit passes.
    GSource* limitPassed =
        g_timeout_source_new(static_cast<guint>(std::max<long long>(limit.count(), 0)));
    g_source_set_callback(limitPassed, keepWaiting, nullptr, nullptr);
    g_source_attach(limitPassed, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!none() && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        g_main_context_iteration(nullptr, TRUE);
        lock.lock();
    }
    g_source_destroy(limitPassed);
    g_source_unref(limitPassed);
    return none();
}

}  // namespace panel
