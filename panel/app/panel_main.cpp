// QSHControlPanel: the control panel's start-up and main loop.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "common/crash/crash_handler.h"
#include "common/crash/crash_symbols.h"
#include "common/error_log.h"
#include "common/host_settings.h"
#include "panel/app/application.h"
#include "panel/app/single_instance.h"
#include "panel/diagnostics/panel_diagnostics.h"
#include "panel/host/host_files.h"
#include "panel/host/installation_registry.h"
#include "panel/host/log_rotation.h"
#include "panel/host/quolt_signer_host.h"
#include "panel/net/proxy_exception.h"
#include "panel/net/signer_library.h"
#include "panel/screens/info_window_gtk.h"
#include "panel/screens/keys_tab.h"
#include "panel/screens/panel_window.h"
#include "panel/screens/sessions_tab.h"
#include "panel/screens/settings_tab.h"
#include "panel/widgets/background_work.h"
#include "panel/widgets/gtk_desktop.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/gtk_widgets.h"
#include "panel/widgets/gui_thread.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"
#include "platform/dialog-channel/ending_notice.h"

extern char** environ;

namespace {

// The argument with which the crash handler starts the panel again, only to
// tell the user about the crash: no dialog can run inside a signal handler.
constexpr const char* kCrashNoticeArgument = "--show-crash-notice";
constexpr const char* kQuitArgument = "--quit";
constexpr const char* kSilentArgument = "--silent";
// How long a panel that ends waits for its tabs' host calls, first as they
// are, then once the library's prompts have been told that it ends.
constexpr std::chrono::seconds kBackgroundWorkLimit{3};
// How long a panel asked to quit may take to end, whatever it was doing;
// well inside the 30 s that a script (the README's Uninstall) waits for its
// lock.
constexpr std::chrono::seconds kQuitLimit{10};

char crashProgram[PATH_MAX];
char crashArgument[32];
char* crashArguments[] = {crashProgram, crashArgument, nullptr};

// Runs inside the signal handler: only fork and execve.
void startCrashNotice() {
    if (crashProgram[0] == '\0') {
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // The handler's blocked signals would stay blocked in the notice.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(crashProgram, crashArguments, environ);
        ::_exit(127);
    }
}

void prepareCrashNotice() {
    const ssize_t length = ::readlink("/proc/self/exe", crashProgram, sizeof crashProgram - 1);
    crashProgram[length > 0 ? length : 0] = '\0';
    std::strncpy(crashArgument, kCrashNoticeArgument, sizeof crashArgument - 1);
}

bool displayReady = false;

bool openDisplay() {
    if (!displayReady) {
        displayReady = gtk_init_check(nullptr, nullptr) != FALSE;
    }
    return displayReady;
}

void showError(const std::string& caption, const std::string& text) {
    if (openDisplay()) {
        GtkDesktop().showMessage(caption, text, MessageKind::Error);
    }
}

std::string mainWindowClass() {
    return utils::AppDataManager(panel::uiDescriptionPath(), ScreenDpi{}, {})
        .windowInfo()
        .className;
}

// The running panel's lock holder, for the life of the process.
std::unique_ptr<instance::InstanceLock> instanceLock;

// Asks the running panel of this installation to destroy its main window;
// nothing when none runs or the running one is another installation's.
void closeRunningPanel() {
    const std::string folder = instance::runtimeFolder();
    if (instance::InstanceLock::acquire(folder)) {
        return;
    }
    instance::send(folder, {instance::Request::Quit, mainWindowClass()}, true);
}

// True when another panel runs (it is asked to show its window); otherwise
// this process becomes the panel.
bool ensureSingleInstance() {
    const std::string folder = instance::runtimeFolder();
    try {
        instanceLock = instance::InstanceLock::acquire(folder);
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        throw BasicException(0, panelCatalog.textString("QSCP-006001"));
    }
    if (instanceLock) {
        return false;
    }
    instance::send(folder, {instance::Request::Show, mainWindowClass()});
    return true;
}

// The signing library as the application's commands see it: loaded on first
// use, and tried again after a failure.
class LoadedSignerLibrary : public SignerLibraryBridge {
public:
    explicit LoadedSignerLibrary(std::shared_ptr<DesktopServices> desktop)
        : desktop_(std::move(desktop)) {}

    std::string libraryVersion() override { return ::libraryVersion(desktop_); }
    std::string clientIdText() override {
        try {
            return SignerLibrary::instance(desktop_)->clientIdText();
        } catch (const std::exception&) {
            return std::string(panel::kNoValue);
        }
    }
    void clearCache() override {
        try {
            SignerLibrary::instance(desktop_)->clearCache();
        } catch (const std::exception& error) {
            desktop_->showMessage(std::string(panel::kMessageBoxCaption), error.what(),
                                  MessageKind::Error);
        }
    }

private:
    std::shared_ptr<DesktopServices> desktop_;
};

// A message box or dialog open when a quit request comes runs a loop of
// its own: the main loop's end waits until that loop ends, so each is
// answered as if its close box had been pressed.
void endOpenDialogs() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_DELETE_EVENT);
        }
    }
    g_list_free(windows);
}

// What a dialog's caller does next (another box, a host command that hangs)
// may still hold the panel: past the limit it ends all the same, as the user
// asked.
void armQuitDeadline() {
    static bool armed = false;
    if (armed) {
        return;
    }
    armed = true;
    std::thread([] {
        std::this_thread::sleep_for(kQuitLimit);
        writeErrorLog("the control panel did not end in time after --quit; it ends now");
        std::_Exit(0);
    }).detach();
}

class GtkPanelApplication : public Application {
public:
    using Application::Application;

    int run(const std::string& commandLine) override {
        if (commandLine.find(kSilentArgument) == std::string::npos) {
            window().show();
        }
        listen();
        gtk_main();
        return 0;
    }

private:
    // A later start's request for the main window of its class.
    void listen() {
        g_unix_fd_add(
            instanceLock->socket(), G_IO_IN,
            +[](gint, GIOCondition, gpointer self) -> gboolean {
                auto* application = static_cast<GtkPanelApplication*>(self);
                const auto message = instanceLock->receive();
                auto panel = std::dynamic_pointer_cast<GtkWindowImp>(application->window().imp());
                if (message && panel && message->className == panel->info().className) {
                    if (message->request == instance::Request::Show) {
                        panel->show();
                    } else {
                        // As a destroy sent to the window: no wait for a host
                        // command.
                        panel->GtkWindowImp::destroy();
                        endOpenDialogs();
                        armQuitDeadline();
                    }
                }
                return G_SOURCE_CONTINUE;
            },
            this);
    }
};

std::shared_ptr<Application> makeApplication() {
    auto desktop = std::make_shared<GtkDesktop>();
    setCryptoTypeNamer([desktop](const std::string& type) {
        return SignerLibrary::instance(desktop)->cryptoTypeText(type);
    });
    setStoredChoices(std::make_shared<SettingsTabChoices>());
    // The host controller comes first: its creation starts the host.
    auto signerHost = QuoltSignerHost::instance(desktop);
    std::shared_ptr<HostController> host = signerHost;
    auto library = std::make_shared<LoadedSignerLibrary>(desktop);
    const double resolution = gdk_screen_get_resolution(gdk_screen_get_default());
    const int dpi = resolution > 0 ? static_cast<int>(resolution + 0.5) : 96;
    const ScreenDpi screenDpi{dpi, dpi};
    auto description = std::make_shared<utils::AppDataManager>(
        panel::uiDescriptionPath(), screenDpi,
        utils::AppDataManager::StateSources{host, library, appVersion});
    LibraryAccess signer = [desktop] { return SignerLibrary::instance(desktop); };
    auto window = std::make_shared<PanelWindow>(description->windowInfo(), host, desktop,
                                                [signer] { signer(); });
    std::weak_ptr<PanelWindow> owner = window;
    auto infoWindows = std::make_shared<GtkInfoWindowFactory>(InfoWindowSources{
        description, screenDpi, signer, desktop, [owner]() -> GtkWindow* {
            const auto panel = owner.lock();
            return panel && panel->handle() ? GTK_WINDOW(panel->handle()) : nullptr;
        }});
    window->setTabController(PanelWindow::kKeysTab, std::make_shared<KeysTab>(signer, infoWindows));
    window->setTabController(PanelWindow::kSessionsTab,
                             std::make_shared<SessionsTab>(
                                 [signerHost] { return signerHost->sessionsInfo(); }, infoWindows));
    return std::make_shared<GtkPanelApplication>(
        window,
        PanelServices{description, host, library, desktop,
                      std::make_shared<diagnostics::PanelDiagnostics>(
                          getHostFolder(),
                          std::make_shared<diagnostics::PanelInformationSources>(host, desktop))});
}

std::string joinedArguments(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kCrashNoticeArgument) == 0) {
        setPanelCatalogLanguage(currentLanguage());
        if (openDisplay()) {
            GtkDesktop desktop;
            diagnostics::showCrashNotice(desktop);
        }
        return 0;
    }
    const std::string commandLine = joinedArguments(argc, argv);
    // Published in the environment before any thread starts; the signing
    // library loaded later finds it there.
    dialogs::openEndingNotice();
    prepareCrashNotice();
    installCrashHandler(getHostFolder() + "/logs/crash_panel.log", startCrashNotice);
    setPanelCatalogLanguage(currentLanguage());
    try {
        if (commandLine == kQuitArgument) {
            closeRunningPanel();
            return 0;
        }
        if (ensureSingleInstance()) {
            return 0;
        }
        rotateLogs();
        // The host's and the panel's crash logs of earlier runs gain their
        // source lines while the panel starts.
        symbolizeCrashLogsInBackground(getHostFolder() + "/logs");
        addLocalServerProxyBypass();
        if (!openDisplay()) {
            throw std::runtime_error("the control panel cannot open the display");
        }
        gui::claimCurrentThread();
        // The update check starts while the windows are made, and shows its
        // offer through the loop that runs after.
        const gui::MainContextHold mainContext;
        std::shared_ptr<Application> application = makeApplication();
        const int exitCode = application->run(commandLine);
        // The windows and the tray icon go while GTK still runs.
        application.reset();
        // A tab's host call under way ends before the libraries it uses do;
        // what it holds goes here, on the GUI thread. A call standing at one
        // of the library's prompts waits for a user who has left: the prompt
        // closes as at the service's end, and the call ends with it.
        if (!panel::waitForBackgroundWork(kBackgroundWorkLimit)) {
            dialogs::announceEnding();
            panel::waitForBackgroundWork(kBackgroundWorkLimit);
        }
        return exitCode;
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        showError(std::string(panel::kMessageBoxCaption), error.what());
        return 1;
    }
}
