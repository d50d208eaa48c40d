#pragma once

// Test helper: the real control panel on a private X server (Xvfb) with a
// private session bus and a StatusNotifierWatcher of our own, so that its
// tray icon registers and its menu can be read and clicked over dbusmenu
// with gdbus; the panel runs from a host folder staged from the build and
// starts the real host there.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/host_settings.h"
#include "panel/net/host_switches.h"
#include "platform/registry/registry_file.h"
#include "tests/support/sanitizer_preload.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

extern char** environ;

namespace paneltest {

using namespace std::chrono_literals;
using testsupport::runCommand;
using testsupport::shellQuoted;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 30000ms) {
    return testsupport::eventually(condition, limit, 100ms);
}

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// One run of a program with arguments; stdout and stderr into a file. The
// program gets the environment given, or else this process's own.
class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& arguments,
            const std::string& logFile, std::vector<std::string> environment = {}) {
        std::vector<std::string> all{program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& setting : environment) {
            envp.push_back(setting.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(),
                          environment.empty() ? environ : envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    // The exit code, or -1 when it has not ended by the limit (or died of a
    // signal: 128 + the signal).
    int wait(std::chrono::milliseconds limit = 20000ms) {
        eventually(
            [this] {
                if (exited_) {
                    return true;
                }
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    exited_ = true;
                    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return exited_;
            },
            limit);
        return exited_ ? code_ : -1;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};

// One entry of the tray menu as dbusmenu shows it.
struct TrayEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
};

class PanelDesktop : public ::testing::Test {
protected:
    static constexpr const char* kPanelClass = "PANEL_WINDOW_IMP";

    void SetUp() override {
        ::chmod(runtime_.path().c_str(), 0700);
        std::filesystem::create_directories(hostFolder() + "/logs");
        std::filesystem::create_directories(reportFolder());
        platform::registry::writeString(kHostSettingsKey, kHostPathValue, hostFolder());
        // The host keeps the staged port: autoselection would reach into the
        // range other tests use.
        setSettingsBool("qs_port_autoselect", false);
        const auto staged = runCommand("bash " + shellQuoted(QUOLT_STAGE_SCRIPT) + " " +
                                       shellQuoted(QUOLT_BUILD_DIR) + " " +
                                       shellQuoted(hostFolder()) + " " + freePort() + " 2>&1");
        ASSERT_EQ(staged.exitCode, 0) << staged.output;
        const auto bus =
            runCommand("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null");
        std::istringstream lines(bus.output);
        std::string address, pid;
        std::getline(lines, address);
        std::getline(lines, pid);
        ASSERT_FALSE(address.empty()) << "no session bus";
        busPid_ = std::stoi(pid);
        busAddress_.emplace("DBUS_SESSION_BUS_ADDRESS", address);
        startWatcher({});
    }

    // (Re)starts the tray's watcher with the script's options and waits
    // until it owns its name.
    void startWatcher(const std::vector<std::string>& options) {
        watcher_.reset();
        std::filesystem::remove(folder("watcher.log"));
        std::vector<std::string> arguments{QUOLT_WATCHER_SCRIPT, listing()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        watcher_ = std::make_unique<Process>("/usr/bin/python3", arguments, folder("watcher.log"));
        ASSERT_TRUE(eventually([this] {
            return read(folder("watcher.log")).find("ready") != std::string::npos;
        })) << read(folder("watcher.log"));
    }

    void TearDown() override {
        panel_.reset();
        // What the panel started in the folder goes with the test.
        if (const int pid = hostPid()) {
            killHost(pid);
        }
        watcher_.reset();
        if (busPid_ > 0) {
            ::kill(busPid_, SIGTERM);
        }
        testsupport::expectNoHostSanitizerReport(reportFolder());
        if (HasFailure()) {
            std::cerr << "panel log:\n"
                      << read(folder("panel.log")) << "\nerror.log:\n"
                      << read(hostFolder() + "/logs/error.log") << "\n";
        }
    }

    static std::string freePort() {
        for (int port = 5200 + ::getpid() % 500;; ++port) {
            const auto used = runCommand("ss -Htln 'sport = :" + std::to_string(port) + "'");
            if (trimmed(used.output).empty()) {
                return std::to_string(port);
            }
        }
    }

    std::string folder(const std::string& name) const { return home_.home() + "/" + name; }
    std::string hostFolder() const { return home_.home() + "/host"; }
    std::string listing() const { return folder("tray-items"); }
    std::string panelProgram() const { return hostFolder() + "/QSHControlPanel"; }
    // Where the sanitizer build's panel and the host it starts leave their
    // reports.
    std::string reportFolder() const { return folder("sanitizer-reports"); }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Starts the panel (the one that stays); later starts use run.
    void startPanel(const std::vector<std::string>& arguments) {
        panel_ = std::make_unique<Process>(panelProgram(), arguments, folder("panel.log"),
                                           panelEnvironment());
    }
    int run(const std::vector<std::string>& arguments) {
        Process other(panelProgram(), arguments, folder("panel.log"), panelEnvironment());
        return other.wait();
    }

    // The panel passes its environment on to the host it starts, which in
    // the sanitizer build needs the runtime preloaded into nginx.
    std::vector<std::string> panelEnvironment() const {
        return testsupport::environmentForHost(reportFolder());
    }

    // Ends a host master and its workers; the master is stopped first, so
    // that it cannot start a worker for one that is killed.
    static void killHost(int master) {
        const std::string pid = std::to_string(master);
        runCommand("kill -STOP " + pid + "; pkill -KILL -P " + pid + "; kill -KILL " + pid +
                   " 2>/dev/null");
    }

    int hostPid() const {
        const std::string text = trimmed(read(hostFolder() + "/nginx.pid"));
        try {
            const int pid = text.empty() ? 0 : std::stoi(text);
            return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
        } catch (const std::exception&) {
            return 0;
        }
    }

    // The visible panel window's id; "" when there is none.
    std::string panelWindow() const {
        return trimmed(runCommand("xdotool search --onlyvisible --class '^" +
                                  std::string(kPanelClass) + "$' 2>/dev/null | head -n1")
                           .output);
    }
    std::string windowTitle(const std::string& window) const {
        return trimmed(runCommand("xdotool getwindowname " + window + " 2>/dev/null").output);
    }
    // Clicks at a point of the window (the description's coordinates at 96
    // dots per inch, which Xvfb has).
    void click(const std::string& window, int x, int y, const std::string& keys = "") const {
        runCommand("xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                   std::to_string(y) + " click 1");
        testsupport::settle(500ms);
        if (!keys.empty()) {
            runCommand("xdotool key --delay 150 " + keys);
            testsupport::settle(500ms);
        }
    }
    void closeBox(const std::string& window) const {
        runCommand("/usr/bin/python3 " + shellQuoted(QUOLT_CLOSE_WINDOW_SCRIPT) + " " + window);
    }
    void screenshot(const std::string& window, const std::string& name) const {
        const std::filesystem::path file =
            testsupport::XvfbDisplay::screenshotFolder(QUOLT_SCREENSHOT_DIR) / (name + ".png");
        xvfb_.screenshot(window, file);
    }

    std::string windowTexts() const { return folder("window-texts"); }

    // Waits for a window with the title whose texts hold text to be shown
    // after the last one this found; its X id, "" when none came.
    std::string shownWindow(const std::string& title, const std::string& text,
                            std::chrono::milliseconds limit = 60000ms) {
        std::string id;
        eventually(
            [&] {
                std::istringstream lines(read(windowTexts()));
                std::string line;
                for (size_t number = 0; std::getline(lines, line); ++number) {
                    if (number < windowsSeen_) {
                        continue;
                    }
                    const std::string heading = " | " + title + " | ";
                    const size_t at = line.find(heading);
                    if (at != std::string::npos && line.find(text) != std::string::npos) {
                        windowsSeen_ = number + 1;
                        id = line.substr(0, at);
                        lastTexts_ = line;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return id;
    }

    // Asks the recording module what the visible windows say now, until a
    // window with the title says text; its X id, "" when none did in time.
    std::string windowSays(const std::string& title, const std::string& text,
                           std::chrono::milliseconds limit) {
        std::string id;
        eventually(
            [&] {
                testsupport::writeFile(windowTexts() + ".request", Bytes());
                id = shownWindow(title, text, 500ms);
                return !id.empty();
            },
            limit);
        return id;
    }

    // The tray item's bus name and object path; empty while none is
    // registered.
    std::pair<std::string, std::string> trayItem() const {
        std::istringstream lines(read(listing()));
        std::string name, path;
        lines >> name >> path;
        return {name, path};
    }
    std::string itemProperty(const std::string& property) const {
        const auto [name, path] = trayItem();
        return runCommand("gdbus call --session --dest " + name + " --object-path " + path +
                          " --method org.freedesktop.DBus.Properties.Get "
                          "org.kde.StatusNotifierItem " +
                          property + " 2>/dev/null")
            .output;
    }
    std::string menuPath() const {
        std::smatch match;
        const std::string answer = itemProperty("Menu");
        return std::regex_search(answer, match, std::regex("objectpath '([^']+)'")) ? match[1].str()
                                                                                    : "";
    }
    std::string trayTitle() const {
        std::smatch match;
        const std::string answer = itemProperty("Title");
        return std::regex_search(answer, match, std::regex("<'([^']*)'>")) ? match[1].str() : "";
    }
    std::vector<TrayEntry> trayMenu() const {
        const std::string layout =
            runCommand("gdbus call --session --dest " + trayItem().first + " --object-path " +
                       menuPath() + " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' " +
                       "2>/dev/null")
                .output;
        std::vector<TrayEntry> entries;
        const std::regex entry(R"(<\((\d+), \{([^}]*)\})");
        for (auto it = std::sregex_iterator(layout.begin(), layout.end(), entry);
             it != std::sregex_iterator(); ++it) {
            const std::string properties = (*it)[2];
            std::smatch label;
            if (!std::regex_search(properties, label, std::regex("'label': <'([^']*)'>"))) {
                continue;
            }
            entries.push_back({std::stoi((*it)[1]), label[1],
                               properties.find("'enabled': <false>") == std::string::npos});
        }
        return entries;
    }
    std::vector<std::string> trayLabels() const {
        std::vector<std::string> labels;
        for (const TrayEntry& entry : trayMenu()) {
            labels.push_back(entry.label);
        }
        return labels;
    }
    // Clicks the enabled entry with the label over dbusmenu; false without
    // one.
    bool clickTray(const std::string& label) const {
        for (const TrayEntry& entry : trayMenu()) {
            // A disabled entry ignores the click: the caller tries again.
            if (entry.label == label && entry.enabled) {
                return runCommand("gdbus call --session --dest " + trayItem().first +
                                  " --object-path " + menuPath() +
                                  " --method com.canonical.dbusmenu.Event -- " +
                                  std::to_string(entry.id) + " \"'clicked'\" '<int32 0>' 0 " +
                                  ">/dev/null 2>&1")
                           .exitCode == 0;
            }
        }
        return false;
    }

    testsupport::ScopedHome home_;
    testsupport::TemporaryFolder runtime_;
    testsupport::ScopedEnvironment runtimeDir_{"XDG_RUNTIME_DIR", runtime_.path()};
    testsupport::XvfbDisplay xvfb_;
    testsupport::ScopedEnvironment display_{"DISPLAY", xvfb_.display()};
    testsupport::ScopedEnvironment wayland_{"WAYLAND_DISPLAY", std::nullopt};
    testsupport::ScopedEnvironment accessibility_{"NO_AT_BRIDGE", "1"};
    // The panel loads the module that writes down what its windows say; the
    // host does not pass the two variables on to a panel it starts.
    testsupport::ScopedEnvironment modules_{"GTK_MODULES", QUOLT_WINDOW_TEXTS_MODULE};
    testsupport::ScopedEnvironment texts_{"QUOLT_WINDOW_TEXTS", folder("window-texts")};
    size_t windowsSeen_ = 0;
    std::string lastTexts_;
    std::optional<testsupport::ScopedEnvironment> busAddress_;
    int busPid_ = -1;
    std::unique_ptr<Process> watcher_;
    std::unique_ptr<Process> panel_;
};

}  // namespace paneltest
