#include "panel/widgets/gtk_gui_call.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "panel/widgets/gui_thread.h"

namespace gui {
namespace {

// A plain pointer: the scope that set it owns what it points to.
thread_local const std::shared_ptr<const WindowPresence>* boundPresence = nullptr;

bool boundWindowGone() {
    return boundPresence != nullptr && *boundPresence && !(*boundPresence)->open();
}

struct PendingCall {
    const std::function<void()>* work = nullptr;
    const WindowPresence* window = nullptr;
    std::exception_ptr error;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

gboolean runPending(gpointer data) {
    auto* call = static_cast<PendingCall*>(data);
    try {
        if (call->window != nullptr && !call->window->open()) {
            throw WindowGone();
        }
        (*call->work)();
    } catch (...) {
        call->error = std::current_exception();
    }
    std::lock_guard lock(call->mutex);
    call->done = true;
    call->finished.notify_all();
    return G_SOURCE_REMOVE;
}

}  // namespace

MainContextHold::MainContextHold() {
    g_main_context_acquire(g_main_context_default());
}

MainContextHold::~MainContextHold() {
    g_main_context_release(g_main_context_default());
}

const char* WindowGone::what() const noexcept {
    return "the window has gone";
}

WindowBound::WindowBound(std::shared_ptr<const WindowPresence> window)
    : window_(std::move(window)), previous_(boundPresence) {
    boundPresence = &window_;
}

WindowBound::~WindowBound() {
    boundPresence = previous_;
}

std::shared_ptr<const WindowPresence> boundWindow() {
    return boundPresence != nullptr ? *boundPresence : nullptr;
}

void runOnGuiThread(const std::function<void()>& work) {
    // Asked before the call is queued, too: a GUI thread whose loop has
    // ended would never come to it.
    if (boundWindowGone()) {
        throw WindowGone();
    }
    if (isGuiThread()) {
        work();
        return;
    }
    PendingCall call;
    call.work = &work;
    call.window = boundPresence != nullptr ? boundPresence->get() : nullptr;
    g_main_context_invoke(nullptr, runPending, &call);
    std::unique_lock lock(call.mutex);
    call.finished.wait(lock, [&call] { return call.done; });
    if (call.error) {
        std::rethrow_exception(call.error);
    }
}

}  // namespace gui
