#pragma once

// Test helper: GTK's main loop on a thread of its own, which becomes the
// panel's GUI thread, on a private X display.

#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/gui_thread.h"
#include "tests/panel/support/gui_thread_release.h"

namespace paneltest {

class GtkMainThread {
public:
    GtkMainThread() = default;
    GtkMainThread(const GtkMainThread&) = delete;
    GtkMainThread& operator=(const GtkMainThread&) = delete;
    ~GtkMainThread() { stop(); }

    // Points this process at the display (no Wayland, no accessibility bus,
    // settings in memory) and starts GTK there; false when it cannot open it.
    bool start(const std::string& display) {
        ::setenv("DISPLAY", display.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([&ready] {
            if (gtk_init_check(nullptr, nullptr) == FALSE) {
                ready.set_value(false);
                return;
            }
            gui::claimCurrentThread();
            ready.set_value(true);
            gtk_main();
        });
        return started.get();
    }

    void stop() {
        if (thread_.joinable()) {
            gui::call([] {
                if (gtk_main_level() > 0) {
                    gtk_main_quit();
                }
            });
            thread_.join();
        }
        gui::releaseGuiThread();
    }

private:
    std::thread thread_;
};

}  // namespace paneltest
