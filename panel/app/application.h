#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "panel/diagnostics/diagnostics.h"
#include "panel/widgets/command.h"
#include "panel/widgets/desktop_services.h"
#include "panel/widgets/host_controller.h"
#include "panel/widgets/ui_description.h"
#include "panel/widgets/window_imp.h"

// What the application's commands reach besides its window.
struct PanelServices {
    std::shared_ptr<utils::AppDataManager> description;
    std::shared_ptr<HostController> host;
    std::shared_ptr<SignerLibraryBridge> library;
    std::shared_ptr<DesktopServices> desktop;
    std::shared_ptr<Diagnostics> diagnostics;
};

// The control panel as a whole: its main window filled with the widgets of
// the UI description, the tray menu, and the commands every widget and menu
// entry triggers. The drawing back-end supplies the event loop (run).
class Application {
public:
    // Creates the main window (BasicException "QSCP-006019" when it cannot
    // be), adds the widgets of the UI description kind by kind, creates the
    // tray menu (a failure is logged and the panel goes on without one) and
    // adds the menu entries that can be made.
    Application(std::shared_ptr<WindowImp> mainWindow, PanelServices services);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    virtual ~Application() = default;

    // Runs the panel until its main window goes; answers the exit code.
    virtual int run(const std::string& commandLine) = 0;
    // Ends the panel: destroys the main window, which ends the event loop.
    virtual void close();

    // The command for a number of the UI description: none for 0, a command
    // that only carries its number for those the main window interprets
    // (17, 18, 24, 25, 28); std::invalid_argument "invalid command id" for
    // any number that is no command.
    std::shared_ptr<Command> createCommand(int32_t id);

    Window& window() { return window_; }
    const PanelServices& services() const { return services_; }

private:
    // The record with the command of its number.
    template <typename Info>
    Info withCommand(Info info);
    void buildWidgets();
    void buildTrayMenu();
    void openLogsFolder();
    void collectInformation();
    void reportProblem();

    PanelServices services_;
    Window window_;
};
