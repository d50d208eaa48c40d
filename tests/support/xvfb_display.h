#pragma once

// Test helper: a private X server (Xvfb) on a display number it picks itself
// (-displayfd), so parallel runs never share one, and xdotool to find, focus,
// type into and photograph the windows on it. There is no window manager:
// xdotool gives the keyboard focus.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/null_standard_streams.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace testsupport {

// Pauses the test while a window handles what was typed.
inline void settle(std::chrono::milliseconds time = std::chrono::milliseconds(1200)) {
    std::this_thread::sleep_for(time);
}

class XvfbDisplay {
public:
    // The screen of a small laptop: every window must fit it whole.
    static constexpr int kScreenWidth = 1280;
    static constexpr int kScreenHeight = 800;

    XvfbDisplay() {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        // The writing end goes to Xvfb without close-on-exec.
        const int toXvfb = ::fcntl(pipeFds[1], F_DUPFD, 20);
        ::close(pipeFds[1]);
        std::string program = "Xvfb";
        std::string fdText = std::to_string(toXvfb);
        std::string displayfd = "-displayfd", screen = "-screen", zero = "0",
                    size =
                        std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                    nolisten = "-nolisten", tcp = "tcp";
        char* argv[] = {program.data(), displayfd.data(), fdText.data(), screen.data(), zero.data(),
                        size.data(),    nolisten.data(),  tcp.data(),    nullptr};
        const NullStandardStreams streams;
        const int spawned = ::posix_spawnp(&pid_, "Xvfb", streams.get(), nullptr, argv, environ);
        ::close(toXvfb);
        if (spawned != 0) {
            ::close(pipeFds[0]);
            throw std::runtime_error("Xvfb cannot be started");
        }
        std::string number;
        char c = 0;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(pipeFds[0]);
        if (number.empty()) {
            throw std::runtime_error("Xvfb did not report its display");
        }
        display_ = ":" + number;
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;
    ~XvfbDisplay() { stop(); }

    // Ends the server (the windows on it lose their display).
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    const std::string& display() const { return display_; }

    // The environment prefix of a shell command that runs on this display
    // only, with no accessibility bus.
    std::string environment() const {
        return "env -u WAYLAND_DISPLAY DISPLAY=" + display_ + " NO_AT_BRIDGE=1 ";
    }

    // The id of the visible window with this exact title, waiting up to
    // timeout for it; "" when none came.
    std::string waitWindow(const std::string& title,
                           std::chrono::seconds timeout = std::chrono::seconds(20)) const {
        const std::vector<std::string> found = searchVisible(title, timeout);
        return found.empty() ? std::string() : found.front();
    }

    // Waits until the window is destroyed; false when it outlived timeout.
    // The next window of a flow may carry the same title, so a test waits for
    // the old one to go before it looks for the next.
    bool waitWindowGone(const std::string& window,
                        std::chrono::seconds timeout = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (runCommand(environment() + "xdotool getwindowname " + window + " >/dev/null 2>&1")
                    .exitCode != 0) {
                return true;
            }
            settle(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Presses the key in the window until the window is gone; false when it
    // outlived timeout. On a saturated machine a toolkit still setting up a
    // window it has just shown can drop a key, and the user would press it
    // again. The key goes again only while this very window still stands,
    // never to whatever has the focus.
    bool closeWithKey(const std::string& window, const std::string& key = "Escape",
                      std::chrono::seconds timeout = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const std::string xdotool = environment() + "xdotool ";
        while (std::chrono::steady_clock::now() < deadline) {
            runCommand(xdotool + "getwindowname " + window + " >/dev/null 2>&1 && " + xdotool +
                       "windowfocus " + window + " && " + xdotool + "key --delay 60 " + key);
            if (waitWindowGone(window, std::chrono::seconds(3))) {
                return true;
            }
        }
        return false;
    }

    // The ids of the visible windows with this exact title, now.
    std::vector<std::string> visibleWindows(const std::string& title) const {
        return searchVisible(title, std::nullopt);
    }

    // True while a visible window with the title exists.
    bool hasWindow(const std::string& title) const { return !visibleWindows(title).empty(); }

    // Focuses the window and types the text (any Unicode) into the focused
    // field, replacing what it held; then presses the keys ("Return",
    // "Tab", "Escape" …) in order. Typing and keys are separate runs with a
    // pause between: xdotool remaps keys to type some characters, and a key
    // pressed while the toolkit still reads the old map is lost.
    void type(const std::string& window, const std::string& text,
              const std::string& keys = "") const {
        const std::string xdotool = environment() + "xdotool ";
        runCommand(xdotool + "windowfocus " + window);
        if (!text.empty()) {
            runCommand(xdotool + "key --delay 30 ctrl+a BackSpace");
            runCommand(xdotool + "type --delay 90 " + shellQuoted(text));
            settle(std::chrono::milliseconds(300));
        }
        if (!keys.empty()) {
            runCommand(xdotool + "key --delay 60 " + keys);
        }
    }

    // A PNG of the window.
    // The folder for the windows' pictures: QUOLT_SCREENSHOTS when set (the
    // README's pictures are taken with it pointing at docs/screenshots),
    // else the test's own choice.
    static std::filesystem::path screenshotFolder(const std::filesystem::path& otherwise) {
        const char* chosen = std::getenv("QUOLT_SCREENSHOTS");
        return chosen != nullptr && *chosen != '\0' ? std::filesystem::path(chosen) : otherwise;
    }

    // Every window photographed lies wholly on the screen, so none of its
    // buttons is cut off.
    void screenshot(const std::string& window, const std::filesystem::path& file) const {
        expectOnScreen(window, file.stem().string());
        std::filesystem::create_directories(file.parent_path());
        runCommand(environment() + "import -window " + window + " " + shellQuoted(file));
    }

    // A chooser maps at the size GTK gives it and is then fitted to the
    // work area, so the geometry is read until it lies on the screen or
    // the wait (far above any load) runs out.
    void expectOnScreen(const std::string& window, const std::string& name,
                        std::chrono::seconds timeout = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::optional<WindowGeometry> place = geometry(window);
            ASSERT_TRUE(place.has_value()) << name << ": no geometry for window " << window;
            if (place->onScreen() || std::chrono::steady_clock::now() >= deadline) {
                EXPECT_TRUE(place->onScreen())
                    << name << ": " << place->width << "x" << place->height << " at " << place->x
                    << "," << place->y << " on a " << kScreenWidth << "x" << kScreenHeight
                    << " screen";
                return;
            }
            settle(std::chrono::milliseconds(100));
        }
    }

private:
    struct WindowGeometry {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;

        bool onScreen() const {
            return x >= 0 && y >= 0 && x + width <= kScreenWidth && y + height <= kScreenHeight;
        }
    };

    // Where the window stands now; none when xdotool did not say.
    std::optional<WindowGeometry> geometry(const std::string& window) const {
        std::istringstream shell(
            runCommand(environment() + "xdotool getwindowgeometry --shell " + window).output);
        std::map<std::string, int> values;
        for (std::string line; std::getline(shell, line);) {
            const auto equals = line.find('=');
            if (equals != std::string::npos) {
                values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
            }
        }
        for (const char* key : {"X", "Y", "WIDTH", "HEIGHT"}) {
            if (values.count(key) == 0) {
                return std::nullopt;
            }
        }
        return WindowGeometry{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
    }

    // The visible windows with this exact title; with a wait, until at
    // least one stands or the wait ends. The xdotool Debian ships dies of
    // an X error when any window goes away while it reads the window list,
    // having found nothing: a window closed beside the search (a crowd's
    // chooser whose client left) would read as none, so such a search runs
    // again. With a wait, a search that ends early with nothing runs again
    // whatever xdotool printed: only the wait's end answers none.
    std::vector<std::string> searchVisible(const std::string& title,
                                           std::optional<std::chrono::seconds> wait) const {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + wait.value_or(std::chrono::seconds(0));
        for (int attempt = 0;; ++attempt) {
            std::string command = environment();
            if (wait) {
                const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
                command += "timeout " + std::to_string(std::max<int64_t>(left.count(), 1)) +
                           " xdotool search --sync";
            } else {
                command += "xdotool search";
            }
            const auto result = runCommand(command + " --onlyvisible --name " +
                                           shellQuoted("^" + title + "$") + " 2>&1");
            std::vector<std::string> windows;
            std::istringstream lines(result.output);
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                    windows.push_back(line);
                }
            }
            const bool cut = result.output.find("BadWindow") != std::string::npos;
            if (!windows.empty() || (wait ? Clock::now() >= deadline : !cut || attempt >= 20)) {
                return windows;
            }
            settle(std::chrono::milliseconds(50));
        }
    }

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace testsupport
