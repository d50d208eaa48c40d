#include "panel/widgets/gtk_gui_call.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>

#include "panel/widgets/gui_thread.h"

namespace gui {
namespace {

struct PendingCall {
    const std::function<void()>* work = nullptr;
    std::exception_ptr error;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

gboolean runPending(gpointer data) {
    auto* call = static_cast<PendingCall*>(data);
    try {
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

void runOnGuiThread(const std::function<void()>& work) {
    if (isGuiThread()) {
        work();
        return;
    }
    PendingCall call;
    call.work = &work;
    g_main_context_invoke(nullptr, runPending, &call);
    std::unique_lock lock(call.mutex);
    call.finished.wait(lock, [&call] { return call.done; });
    if (call.error) {
        std::rethrow_exception(call.error);
    }
}

}  // namespace gui
