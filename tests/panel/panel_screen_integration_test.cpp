// The control panel on a private desktop: start-up and the single instance,
// the tray menu over dbusmenu, the main window's host commands and settings
// tab, the close box, the exit entry and the crash notice.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "panel/net/host_switches.h"
#include "tests/panel/panel_desktop.h"

namespace {

using namespace paneltest;

const std::vector<std::string> kRussianMenu{"Панель управления", "Остановить", "Выход"};
const std::vector<std::string> kEnglishMenu{"Control panel", "Stop", "Exit"};
constexpr const char* kRussianTitle = "Панель управления QUOLT Signer";
constexpr const char* kEnglishTitle = "QUOLT Signer Control Panel";

// Points of the UI description's widgets: the first tab, the stop button,
// the language and log-level lists, the port autoselection box.
constexpr int kFirstTabX = 40, kFirstTabY = 22;
constexpr int kStopX = 220, kStopY = 245;
constexpr int kLanguageX = 335, kLanguageY = 69;
constexpr int kLogLevelX = 335, kLogLevelY = 105;
constexpr int kAutoselectX = 40, kAutoselectY = 145;
constexpr int kKeysTab = 1;
constexpr int kSessionsTab = 2;
constexpr int kSettingsTab = 3;
constexpr int kTabCount = 5;
constexpr int kOpenLogsX = 350, kOpenLogsY = 245;
constexpr int kInformationTab = 4;
constexpr int kCollectInformationX = 60, kCollectInformationY = 145;
constexpr int kDocumentationLinkX = 60, kDocumentationLinkY = 195;

// Puts a shell script of the name into the folder, runnable by its owner.
void writeProgram(const testsupport::TemporaryFolder& folder, const std::string& name,
                  const std::string& script) {
    const std::filesystem::path file = std::filesystem::path(folder.path()) / name;
    testsupport::writeFile(file, testsupport::bytesOf("#!/bin/sh\n" + script));
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// PATH with the folder's programs first.
testsupport::ScopedEnvironment programsFirst(const testsupport::TemporaryFolder& folder) {
    const char* path = std::getenv("PATH");
    return {"PATH", folder.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
}

// A program for folders in the folder: a desktop entry offered for them, and
// "gio", which opens them, replaced by the script (the folder's path in $1).
// The environment that makes the desktop find the entry.
testsupport::ScopedEnvironment folderProgramIn(const testsupport::TemporaryFolder& folder,
                                               const std::string& script) {
    writeProgram(folder, "gio", "[ \"$1\" = open ] || exit 2\nshift\n" + script);
    const std::filesystem::path entries = std::filesystem::path(folder.path()) / "applications";
    std::filesystem::create_directories(entries);
    testsupport::writeFile(entries / "quolt-test-files.desktop",
                           testsupport::bytesOf("[Desktop Entry]\nType=Application\nName=Files\n"
                                                "Exec=true %U\nMimeType=inode/directory;\n"));
    testsupport::writeFile(
        entries / "mimeapps.list",
        testsupport::bytesOf("[Default Applications]\ninode/directory=quolt-test-files.desktop\n"));
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    return {"XDG_DATA_DIRS",
            folder.path() + ":" + (dirs != nullptr ? dirs : "/usr/local/share:/usr/share")};
}

// The ids of the process's children that have ended and were never reaped.
std::vector<int> zombieChildren(int parent) {
    std::vector<int> zombies;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line) || line.rfind(')') == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        char state = 0;
        int parentPid = 0;
        if (fields >> state >> parentPid && parentPid == parent && state == 'Z') {
            zombies.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return zombies;
}

class PanelScreenIntegration : public PanelDesktop {
protected:
    // Waits for the panel window to be shown; its id.
    std::string waitPanelWindow() const {
        std::string window;
        eventually([&] { return !(window = panelWindow()).empty(); });
        return window;
    }
    void waitTray(const std::vector<std::string>& labels) const {
        EXPECT_TRUE(eventually([&] { return trayLabels() == labels; }))
            << testing::PrintToString(trayLabels());
    }
    // Walks the tabs from the first. The keys tab's dialog takes the keyboard
    // as soon as it opens, so it is answered before the walk goes on.
    void openTab(const std::string& window, int tab) const {
        click(window, kFirstTabX, kFirstTabY, tab >= kKeysTab ? "Right" : "");
        if (tab < kKeysTab) {
            return;
        }
        cancelKeyStoreDialog();
        std::string keys;
        for (int i = kKeysTab; i < tab; ++i) {
            keys += " Right";
        }
        if (!keys.empty()) {
            xvfb_.type(window, "", keys);
        }
    }
    // Entering the keys tab with nothing remembered opens the library's
    // key-store folder dialog above the panel, as a user sees it; Escape
    // cancels it and leaves the tab's lists empty.
    void cancelKeyStoreDialog() const {
        const std::string dialog = xvfb_.waitWindow("Выбор хранилища ключей");
        ASSERT_FALSE(dialog.empty()) << "the key-store dialog";
        xvfb_.type(dialog, "", "Escape");
        EXPECT_TRUE(xvfb_.waitWindowGone(dialog));
    }
    // Presses a message box's "Copy path" (the button after OK, which has
    // the focus) and answers what the clipboard then holds.
    std::string copyPath(const std::string& box) const {
        xvfb_.type(box, "", "Tab Return");
        EXPECT_TRUE(xvfb_.waitWindowGone(box)) << "Copy path closes the box";
        return runCommand(shellQuoted(QUOLT_CLIPBOARD_TEXT)).output;
    }
    std::string logLevel() const {
        std::smatch match;
        const std::string conf = read(hostFolder() + "/conf/nginx.conf");
        return std::regex_search(conf, match, std::regex("error_log logs/error\\.log (\\w+);"))
                   ? match[1].str()
                   : "";
    }
};

TEST_F(PanelScreenIntegration, StartsOnceAndAnswersEveryLaterStart) {
    EXPECT_EQ(run({"--quit"}), 0) << "no panel to end";
    EXPECT_EQ(hostPid(), 0) << "--quit starts nothing";
    EXPECT_TRUE(trayItem().first.empty());

    startPanel({"--silent"});
    ASSERT_TRUE(eventually([this] { return hostPid() != 0; })) << "the host runs";
    waitTray(kRussianMenu);
    EXPECT_EQ(trayTitle(), kRussianTitle);
    EXPECT_TRUE(panelWindow().empty()) << "--silent shows no window";

    // Later starts that are no quit request: each ends with 0 and shows the
    // running panel's window, also after its close box hid it.
    const std::vector<std::vector<std::string>> laterStarts{
        {}, {"--silent"}, {" --quit"}, {"--QUIT"}, {"--quit", "now"}};
    for (const auto& arguments : laterStarts) {
        const std::string what = testing::PrintToString(arguments);
        EXPECT_EQ(run(arguments), 0) << what;
        const std::string window = waitPanelWindow();
        ASSERT_FALSE(window.empty()) << what;
        EXPECT_EQ(windowTitle(window), kRussianTitle) << what;
        closeBox(window);
        EXPECT_TRUE(eventually([this] { return panelWindow().empty(); })) << what;
        EXPECT_EQ(panel_->wait(0ms), -1) << what << ": the close box only hides the window";
    }

    // The secondary activation of the indicator shows the window as well.
    const auto [name, path] = trayItem();
    runCommand("gdbus call --session --dest " + name + " --object-path " + path +
               " --method org.kde.StatusNotifierItem.SecondaryActivate 0 0 >/dev/null 2>&1");
    const std::string window = waitPanelWindow();
    ASSERT_FALSE(window.empty());
    for (int tab = 0; tab < kTabCount; ++tab) {
        openTab(window, tab);
        screenshot(window, "panel-tab-" + std::to_string(tab));
    }

    EXPECT_EQ(run({"--quit"}), 0);
    EXPECT_EQ(panel_->wait(), 0);
    EXPECT_TRUE(eventually([this] { return trayItem().first.empty(); })) << "the icon goes";
}

// make run starts the host and the panel takes it over; the panel's Stop
// ends it, and make run says that the panel stopped it (and will not start
// it again by itself).
TEST_F(PanelScreenIntegration, RunsTheHostAndTheSettingsFromItsWindow) {
#ifndef QUOLT_SANITIZER_RUNTIME
    // Under the sanitizer the preload would reach make run's own tools.
    const std::string said = folder("make-run.out");
    Process makeRun("/bin/bash", {QUOLT_RUN_SCRIPT, QUOLT_BUILD_DIR}, said, panelEnvironment());
    ASSERT_TRUE(eventually(
        [&] { return read(said).find("QUOLT Signer Host:") != std::string::npos; }, 120000ms))
        << read(said);
#endif
    startPanel({});
    const std::string window = waitPanelWindow();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(eventually([this] { return hostPid() != 0; }));
    waitTray(kRussianMenu);

    click(window, kStopX, kStopY);
    EXPECT_TRUE(eventually([this] { return hostPid() == 0; })) << "the stop button";
#ifndef QUOLT_SANITIZER_RUNTIME
    EXPECT_EQ(makeRun.wait(), 0) << read(said);
    EXPECT_NE(read(said).find("The control panel stopped the host; it starts it again only when "
                              "asked: its \"Запустить\""),
              std::string::npos)
        << "the button as the Russian panel labels it: " << read(said);
    EXPECT_EQ(read(said).find("starts the host again"), std::string::npos) << read(said);
#endif
    waitTray({"Панель управления", "Запустить", "Выход"});
    EXPECT_TRUE(eventually([this] { return clickTray("Запустить"); }));
    EXPECT_TRUE(eventually([this] { return hostPid() != 0; })) << "the menu's run entry";
    waitTray(kRussianMenu);
    // The host programs the panel ran to start and stop the host have ended
    // and were reaped.
    EXPECT_TRUE(eventually([this] { return zombieChildren(panel_->pid()).empty(); }))
        << "zombies left by Stop and Run";

    // The refresh restarts a host that goes while its stop button is
    // enabled, which the tick after the run command's end does.
    testsupport::settle(2500ms);
    const int killed = hostPid();
    killHost(killed);
    EXPECT_TRUE(eventually([&] { return hostPid() != 0 && hostPid() != killed; }))
        << "the refresh starts a host killed from outside";

    openTab(window, kSettingsTab);
    screenshot(window, "panel-settings");

    // Ticking and unticking the port autoselection: the second tells the
    // user to set a port and stores false.
    click(window, kAutoselectX, kAutoselectY);
    EXPECT_TRUE(eventually([] { return settingsBool("qs_port_autoselect", false); }));
    click(window, kAutoselectX, kAutoselectY);
    const std::string box = xvfb_.waitWindow("QUOLT Signer");
    ASSERT_FALSE(box.empty()) << "the port notice";
    screenshot(box, "panel-port-notice");
    xvfb_.type(box, "", "Return");
    EXPECT_TRUE(xvfb_.waitWindowGone(box));
    EXPECT_FALSE(settingsBool("qs_port_autoselect", true));

    // The log level: the next entry of the list goes into nginx.conf and the
    // host runs again with it.
    const std::string oldLevel = logLevel();
    const int oldHost = hostPid();
    click(window, kLogLevelX, kLogLevelY, oldLevel == "debug" ? "Up Return" : "Down Return");
    EXPECT_TRUE(eventually([&] { return logLevel() != oldLevel && !logLevel().empty(); }))
        << oldLevel;
    EXPECT_TRUE(eventually([&] { return hostPid() != 0 && hostPid() != oldHost; }))
        << "the host restarts";

    // The language: title, tray and registry follow, and back.
    struct Language {
        const char* keys;
        const char* title;
        std::vector<std::string> menu;
        const char* registry;
    };
    const Language languages[] = {{"Down Return", kEnglishTitle, kEnglishMenu, "1033"},
                                  {"Up Return", kRussianTitle, kRussianMenu, "1049"}};
    for (const Language& language : languages) {
        click(window, kLanguageX, kLanguageY, language.keys);
        EXPECT_TRUE(eventually([&] { return windowTitle(window) == language.title; }))
            << windowTitle(window);
        waitTray(language.menu);
        EXPECT_EQ(trayTitle(), language.title);
        EXPECT_EQ(platform::registry::readString(kHostSettingsKey, kHostLanguageValue).value_or(""),
                  language.registry);
        if (language.registry == std::string("1033")) {
            screenshot(window, "panel-settings-english");
        }
    }

    // The panel may end before it answers the click.
    clickTray("Выход");
    EXPECT_EQ(panel_->wait(), 0) << "the exit entry";
    EXPECT_TRUE(eventually([this] { return trayItem().first.empty(); })) << "the icon goes";
}

TEST_F(PanelScreenIntegration, ACrashLeavesALogAndTellsTheUser) {
    startPanel({"--silent"});
    waitTray(kRussianMenu);
    ::kill(panel_->pid(), SIGSEGV);
    EXPECT_EQ(panel_->wait(), 128 + SIGSEGV);
    bool logged = false;
    for (const auto& file : std::filesystem::directory_iterator(hostFolder() + "/logs")) {
        logged |= file.path().filename().string().find("crash_panel.log") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    const std::string notice = xvfb_.waitWindow("QUOLTSigner");
    ASSERT_FALSE(notice.empty()) << "the crash notice";
    screenshot(notice, "panel-crash-notice");
    xvfb_.type(notice, "", "Return");
    EXPECT_TRUE(xvfb_.waitWindowGone(notice));
}

// A tray icon the watcher did not take at first (a watcher that missed it,
// or the icon's own bus set-up answered too late) is made again and
// registers, instead of the panel running without one. The watcher leaves
// the first registration unanswered: an error answer would send the
// indicator library down its own fallback, which is not what is tested.
TEST_F(PanelScreenIntegration, ATrayIconNotRegisteredIsMadeAgain) {
    startWatcher({"--ignore-first"});
    startPanel({"--silent"});
    waitTray(kRussianMenu);
    EXPECT_TRUE(clickTray("Панель управления"));
    EXPECT_FALSE(waitPanelWindow().empty());
}

// The logs folder opened in a file manager that stays open (some desktops'
// openers wait for it): the panel goes on answering at once, and the
// handler, once it ends, is no zombie of the panel.
TEST_F(PanelScreenIntegration, AFolderThatStaysOpenNeverHoldsThePanel) {
    testsupport::TemporaryFolder tools;
    const std::string opened = tools.path() + "/opened";
    const auto folders = folderProgramIn(tools, "echo $$ > " + shellQuoted(opened) + ".tmp && mv " +
                                                    shellQuoted(opened) + ".tmp " +
                                                    shellQuoted(opened) + "\nexec sleep 120\n");
    const auto withHandler = programsFirst(tools);
    startPanel({});
    const std::string window = waitPanelWindow();
    ASSERT_FALSE(window.empty());

    click(window, kOpenLogsX, kOpenLogsY);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(opened); }))
        << "the logs button ran no opener";
    // Still answering: the close box hides the window, a later start's
    // request is served.
    closeBox(window);
    EXPECT_TRUE(eventually([this] { return panelWindow().empty(); }, 5000ms));
    EXPECT_EQ(run({}), 0);
    EXPECT_FALSE(waitPanelWindow().empty()) << "the panel no longer answers";

    const int handler = std::stoi(read(opened));
    ::kill(handler, SIGTERM);
    EXPECT_TRUE(eventually([&] { return ::kill(handler, 0) != 0; }, 5000ms))
        << "the handler was left a zombie";
    EXPECT_TRUE(zombieChildren(panel_->pid()).empty());
    EXPECT_EQ(run({"--quit"}), 0);
    EXPECT_EQ(panel_->wait(), 0);
}

// An opener that gives up only seconds later (xdg-open tries one browser
// after another): the user is told all the same, by the logs button and by a
// link alike, and can copy what could not be opened.
TEST_F(PanelScreenIntegration, AnOpenerThatFailsLateIsToldWithThePathToCopy) {
    testsupport::TemporaryFolder tools;
    writeProgram(tools, "xdg-open", "sleep 4\nexit 3\n");
    const auto folders = folderProgramIn(tools, "sleep 4\nexit 3\n");
    const auto withHandler = programsFirst(tools);
    startPanel({});
    const std::string window = waitPanelWindow();
    ASSERT_FALSE(window.empty());
    const std::string logs = hostFolder() + "/logs";
    const std::string documentation = "https://signer.example.com/quolt_signer/doc/";
    struct Case {
        const char* name;
        int tab;
        int x, y;
        std::string says;
        std::string path;
    };
    const Case cases[] = {
        {"logs", 0, kOpenLogsX, kOpenLogsY, "Не удалось открыть директорию с журналами:\\n" + logs,
         logs},
        {"documentation link", kInformationTab, kDocumentationLinkX, kDocumentationLinkY,
         "Не удалось открыть ссылку:\\n" + documentation, documentation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openTab(window, c.tab);
        click(window, c.x, c.y);
        const std::string box = shownWindow("QUOLT Signer", c.says, 30000ms);
        ASSERT_FALSE(box.empty()) << read(windowTexts());
        EXPECT_NE(lastTexts_.find("Скопировать путь"), std::string::npos) << lastTexts_;
        if (c.tab == 0) {
            screenshot(box, "logs-not-opened");
        }
        EXPECT_EQ(copyPath(box), c.path);
    }
    // A quit request while such a box is open ends the panel all the same:
    // the box is answered as by its close box, not waited for.
    openTab(window, 0);
    click(window, kOpenLogsX, kOpenLogsY);
    ASSERT_FALSE(shownWindow("QUOLT Signer", cases[0].says, 30000ms).empty());
    EXPECT_EQ(run({"--quit"}), 0);
    EXPECT_EQ(panel_->wait(), 0);
    EXPECT_EQ(read(hostFolder() + "/logs/error.log").find("did not end in time"),
              std::string::npos);
}

// "Собрать информацию": while the report runs (the browser query made slow
// here) a window says so, then one box names the archive and where to send
// it and offers its path to copy; the folder opens beside it where a file
// manager is there, and where none is nothing is tried and no second box
// covers the first.
TEST_F(PanelScreenIntegration, CollectingInformationShowsItRunsAndNamesTheArchive) {
    testsupport::TemporaryFolder tools;
    const std::string opened = tools.path() + "/opened";
    writeProgram(tools, "xdg-settings", "sleep 3\necho chromium.desktop\n");
    const auto withHandlers = programsFirst(tools);
    const std::string archive = hostFolder() + "/tmp/info.zip";
    const auto collect = [&](bool fileManager) {
        SCOPED_TRACE(fileManager ? "a file manager" : "no file manager");
        startPanel({});
        const std::string window = waitPanelWindow();
        ASSERT_FALSE(window.empty());
        openTab(window, kInformationTab);

        click(window, kCollectInformationX, kCollectInformationY);
        const std::string progress = shownWindow("Сбор информации", "info.zip", 20000ms);
        ASSERT_FALSE(progress.empty()) << read(windowTexts());
        if (fileManager) {
            screenshot(progress, "information-progress");
        }
        const size_t before = windowsSeen_;
        const std::string box = shownWindow("QUOLT Signer", archive, 60000ms);
        ASSERT_FALSE(box.empty()) << read(windowTexts());
        EXPECT_NE(lastTexts_.find("support@quolt.ru"), std::string::npos) << lastTexts_;
        EXPECT_TRUE(xvfb_.waitWindowGone(progress)) << "the progress window outlived the report";
        EXPECT_TRUE(std::filesystem::is_regular_file(archive));
        if (fileManager) {
            EXPECT_TRUE(eventually([&] { return trimmed(read(opened)) == hostFolder() + "/tmp"; }))
                << "the folder holding info.zip opens";
            screenshot(box, "information-saved");
        }
        // Whatever became of the folder, the box stays the only one.
        testsupport::settle(2000ms);
        windowsSeen_ = before;
        EXPECT_EQ(shownWindow("QUOLT Signer", "", 500ms), box);
        EXPECT_TRUE(shownWindow("QUOLT Signer", "", 500ms).empty()) << read(windowTexts());
        // The archive lies under a hidden folder: the box offers its path.
        EXPECT_EQ(copyPath(box), archive);
        EXPECT_EQ(run({"--quit"}), 0);
        EXPECT_EQ(panel_->wait(), 0);
    };
    if (runCommand("gio mime inode/directory 2>&1").output.find("No default") !=
        std::string::npos) {
        collect(false);
    } else {
        std::cerr << "this desktop shows folders: the case without a file manager is left out\n";
    }
    const auto folders = folderProgramIn(tools, "echo \"$1\" > " + shellQuoted(opened) + "\n");
    collect(true);
}

// The sessions tab left open while the window was hidden: a page opens a
// session meanwhile, and the window shown again lists it at once (a hidden
// window is not refreshed, and the tick that refreshes the list may be ten
// seconds away).
TEST_F(PanelScreenIntegration, SessionsTabShownAgainListsTheSessionsOpenedMeanwhile) {
    startPanel({});
    const std::string window = waitPanelWindow();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(eventually([this] { return hostPid() != 0; }));
    openTab(window, kSessionsTab);
    closeBox(window);
    ASSERT_TRUE(eventually([this] { return panelWindow().empty(); }));

    std::smatch port;
    const std::string conf = read(hostFolder() + "/conf/nginx.conf");
    ASSERT_TRUE(std::regex_search(conf, port, std::regex(R"(listen 127\.0\.0\.1:(\d+))")));
    const auto opened = runCommand(
        "env -u LD_PRELOAD curl -sk --retry 5 --retry-connrefused --max-time 30 -H "
        "'Origin: https://page.example' -d '{\"params\":{}}' https://127.0.0.1:" +
        port[1].str() + "/v1/session/open 2>&1");
    ASSERT_NE(opened.output.find("sessionId"), std::string::npos) << opened.output;

    EXPECT_EQ(run({}), 0);
    const std::string shown = waitPanelWindow();
    ASSERT_FALSE(shown.empty());
    EXPECT_FALSE(windowSays(kRussianTitle, "https://page.example", 3000ms).empty())
        << read(windowTexts());
    // Not "panel-sessions": the README's picture of this tab shows a session
    // on the road to a first signature, with its key store and key.
    screenshot(shown, "panel-sessions-shown-again");
    EXPECT_EQ(run({"--quit"}), 0);
    EXPECT_EQ(panel_->wait(), 0);
}

}  // namespace
