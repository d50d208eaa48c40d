#pragma once

// GLib's default main loop on a thread of its own, which becomes the
// panel's GUI thread: what the screens' workers and the panel's background
// work reach widgets through.

#include <glib.h>

#include <future>
#include <thread>

#include "panel/widgets/gui_thread.h"
#include "tests/panel/support/gui_thread_release.h"

namespace paneltest {

// Runs GLib's default main loop on a thread that becomes the GUI thread.
class GuiLoop {
public:
    GuiLoop() {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] {
            GMainContext* context = g_main_context_default();
            g_main_context_acquire(context);
            loop_ = g_main_loop_new(context, FALSE);
            gui::claimCurrentThread();
            ready.set_value();
            g_main_loop_run(loop_);
            g_main_loop_unref(loop_);
            g_main_context_release(context);
        });
        started.wait();
    }
    GuiLoop(const GuiLoop&) = delete;
    GuiLoop& operator=(const GuiLoop&) = delete;
    ~GuiLoop() {
        g_main_loop_quit(loop_);
        g_main_context_wakeup(g_main_context_default());
        thread_.join();
        gui::releaseGuiThread();
    }

private:
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
};

}  // namespace paneltest
