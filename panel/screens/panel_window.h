#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/gtk_window.h"
#include "panel/widgets/host_controller.h"

class DesktopServices;
class PanelWindow;

// The controller of a tab page that works on its own (keys, sessions): the
// panel window gives it the page's widgets on entry and forwards the page's
// commands, list choices and timer ticks.
class TabController {
public:
    virtual ~TabController() = default;
    // The page was entered: the controller takes its widgets and starts its
    // work (on threads of its own).
    virtual void enter(PanelWindow& window, const std::vector<WidgetEntry>& widgets) = 0;
    virtual bool executeCommand(int32_t id) = 0;
    // On a worker thread.
    virtual void onSelectionChange(WidgetImp& box) = 0;
    // Every refresh tick while the page is shown.
    virtual void tick(uint8_t ticks) = 0;
    virtual void closeInfoWindows() = 0;
};

// The control panel's main window: the host's status refreshed on every tick,
// the start and stop buttons and tray entries kept in step, the host commands
// run on a worker thread one at a time, the settings tab, and the keys and
// sessions tabs handed to their controllers. Work for the tabs runs as the
// panel's background work (which its end waits for), bound to the window:
// once the window has gone, what it would show is dropped. Its close box hides it; its
// destruction ends the panel's main loop with 0.
class PanelWindow : public GtkWindowImp {
public:
    static constexpr int32_t kKeysTab = 1;
    static constexpr int32_t kSessionsTab = 2;
    static constexpr int32_t kSettingsTab = 3;

    using LibraryCheck = std::function<void()>;

    PanelWindow(const WindowInfo& info, std::shared_ptr<HostController> host,
                std::shared_ptr<DesktopServices> desktop, LibraryCheck libraryCheck);
    ~PanelWindow() override;

    // The described size is the Windows window's, frame and title bar
    // included, for narrower fonts than the desktop's: the window takes the
    // size of its tabs instead, so neither is cut nor an empty band left.
    bool create() override;
    // Destroys the window, then waits up to 10 seconds for a host command
    // that still runs.
    void destroy() override;
    bool updateServerStatus(const std::shared_ptr<HostController>& host) override;
    bool executeCommand(int32_t id) override;

    void runHostCommand(int32_t id);
    int32_t currentTab() const;
    void setTabController(int32_t tab, std::shared_ptr<TabController> controller);
    // Makes sure the signing library answers; shows what went wrong (a
    // missing library only when not silent).
    void ensureSignerLibrary(bool silent);

    void onClose() override;
    void onDestroyed() override;
    void onShown() override;
    void onTimer() override;
    void onTabChanged() override;
    void onSelectionChange(WidgetImp& box) override;

private:
    std::shared_ptr<TabController> controllerOf(int32_t tab) const;
    // The widgets of the tab page; none for a page without its own.
    std::vector<WidgetEntry> tabWidgets(int32_t tab) const;
    // The window's own hold on one of its widgets; null for another's.
    std::shared_ptr<WidgetImp> heldWidget(const WidgetImp& widget) const;

    std::shared_ptr<HostController> host_;
    std::shared_ptr<DesktopServices> desktop_;
    LibraryCheck libraryCheck_;
    // Shared with the host command's worker, which holds nothing of the
    // window's.
    std::shared_ptr<std::atomic<bool>> hostCommandBusy_ =
        std::make_shared<std::atomic<bool>>(false);
    // The tabs' work for the window: dropped once it has gone.
    std::shared_ptr<gui::WindowPresence> presence_ = std::make_shared<gui::WindowPresence>();
    uint8_t timerTicks_ = 0;
    std::map<int32_t, std::shared_ptr<TabController>> controllers_;
};
