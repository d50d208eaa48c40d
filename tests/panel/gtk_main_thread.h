#pragma once

// Test helper: GTK's main loop on a thread of its own, which becomes the
// panel's GUI thread, on a private X display.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/gui_thread.h"
#include "tests/panel/support/gui_thread_release.h"
#include "tests/support/xvfb_display.h"

namespace paneltest {

class GtkMainThread {
public:
    GtkMainThread() = default;
    GtkMainThread(const GtkMainThread&) = delete;
    GtkMainThread& operator=(const GtkMainThread&) = delete;
    ~GtkMainThread() { stop(); }

    // Points this process at the display (no Wayland, no accessibility bus,
    // settings in memory) and starts GTK there; false when it cannot open it,
    // or when GTK of this process runs on another display already.
    bool start(const std::string& display) {
        ::setenv("DISPLAY", display.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        std::promise<bool> ready;
        auto started = ready.get_future();
        stopping_ = false;
        thread_ = std::thread([this, display, ready = std::move(ready)]() mutable {
            // A second gtk_init only hands back the display of the first.
            if (gtk_init_check(nullptr, nullptr) == FALSE ||
                gdk_display_get_name(gdk_display_get_default()) != display) {
                ready.set_value(false);
                return;
            }
            gui::claimCurrentThread();
            // Held between two runs of the loop too, as the panel holds it:
            // a worker's GUI call then waits for the next run instead of
            // taking the free context and running on the worker.
            const gui::MainContextHold context;
            ready.set_value(true);
            // A panel window that is destroyed quits the main loop, as the
            // panel ends with its window; the test's loop goes on until the
            // test stops it, or the test's next call would wait for ever.
            while (!stopping_) {
                gtk_main();
            }
        });
        return started.get();
    }

    void stop() {
        if (thread_.joinable()) {
            stopping_ = true;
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
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

// GTK keeps the display it opened first for the life of the process: a
// later gtk_init hands that one back, and once its server has ended, any
// main loop that polls GLib's default context ends the whole program in
// GDK's handler of the lost connection. So the private X server of a
// program's GTK tests is started by the first of them and stays until every
// test of the program has run.
class ProcessDisplay : public ::testing::Environment {
public:
    const testsupport::XvfbDisplay& xvfb() {
        if (!xvfb_) {
            xvfb_ = std::make_unique<testsupport::XvfbDisplay>();
        }
        return *xvfb_;
    }
    void TearDown() override { xvfb_.reset(); }

private:
    std::unique_ptr<testsupport::XvfbDisplay> xvfb_;
};

// GoogleTest owns it and ends it after the last test.
inline ProcessDisplay* const processDisplay =
    static_cast<ProcessDisplay*>(::testing::AddGlobalTestEnvironment(new ProcessDisplay));

// The fixture of tests that draw with GTK: its main loop runs for the test,
// on the process's display.
class GtkDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gui_.start(xvfb().display())) << "GTK cannot open " << xvfb().display();
    }
    void TearDown() override { gui_.stop(); }

    static const testsupport::XvfbDisplay& xvfb() { return processDisplay->xvfb(); }

private:
    GtkMainThread gui_;
};

}  // namespace paneltest
