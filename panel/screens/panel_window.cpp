/*
 * Drives the control panel's main window: timer ticks refresh the host's status, tab changes hand
 * a page's widgets to whatever serves that page, and command ids are routed to the host, the
 * current tab or the base window. Slow work leaves the GUI thread through startBackgroundWork,
 * with the tabs' share of it bound to presence_. hostCommandBusy_ ties the host side together:
 * runHostCommand sets it, its worker clears it, updateServerStatus keeps the buttons off while it
 * is set, and destroy waits for it.
 */
#include "panel/screens/panel_window.h"

#include <chrono>
#include <exception>

#include "common/dynamic_library.h"
#include "common/error_log.h"
#include "common/wait_for.h"
#include "panel/screens/settings_tab.h"
#include "panel/widgets/background_work.h"
#include "panel/widgets/desktop_services.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"

namespace {

constexpr int32_t kStartButton = 7;
constexpr int32_t kStopButton = 8;
constexpr int32_t kLogLevelList = 12;
constexpr int32_t kTabPanel = 13;
constexpr int32_t kLanguageChanged = 29;
constexpr uint8_t kLibraryCheckTicks = 60;
constexpr std::chrono::seconds kDestroyWait{10};

std::string caption() {
    return std::string(panel::kMessageBoxCaption);
}

// Returns a catalog key, not text; runHostCommand looks it up for its failure message. The default
// serves the log level change.
const char* processWord(int32_t id) {
    switch (id) {
        case kCommandStartHost:
            return "QSCP-006011";
        case kCommandStopHost:
            return "QSCP-006012";
        default:
            return "QSCP-006027";
    }
}

}  // namespace

PanelWindow::PanelWindow(const WindowInfo& info, std::shared_ptr<HostController> host,
                         std::shared_ptr<DesktopServices> desktop, LibraryCheck libraryCheck)
    : GtkWindowImp(info),
      host_(std::move(host)),
      desktop_(std::move(desktop)),
      libraryCheck_(std::move(libraryCheck)) {}

PanelWindow::~PanelWindow() {
    // Covers a window released without having gone through onDestroyed; after that event this is a
    // second close of the same presence.
    presence_->close();
}

bool PanelWindow::create() {
    const bool created = GtkWindowImp::create();
    sizeToWidgets();
    return created;
}

void PanelWindow::setTabController(int32_t tab, std::shared_ptr<TabController> controller) {
    controllers_[tab] = std::move(controller);
}

std::shared_ptr<TabController> PanelWindow::controllerOf(int32_t tab) const {
    const auto found = controllers_.find(tab);
    return found == controllers_.end() ? nullptr : found->second;
}

int32_t PanelWindow::currentTab() const {
    const auto tabs = std::dynamic_pointer_cast<GtkTabpanel>(getWidget(kTabPanel));
    // Without a tab panel the answer is 0, which matches none of the page constants 1 to 3.
    return tabs ? tabs->currentTab() : 0;
}

void PanelWindow::destroy() {
    GtkWindowImp::destroy();
    // The window goes first, so its buttons can start nothing new during the wait. A worker that
    // outlasts the wait still holds its own share of the flag and may clear it later.
    waitFor(kDestroyWait.count(), [this] { return !hostCommandBusy_->load(); });
}

void PanelWindow::onClose() {
    hide();
}

void PanelWindow::onDestroyed() {
    presence_->close();
    // gtk_main_quit needs a running loop; the level is 0 when the window is destroyed outside
    // gtk_main.
    if (gtk_main_level() > 0) {
        gtk_main_quit();
    }
}

void PanelWindow::onShown() {
    // Nothing refreshes a hidden window: the session list shown again is
    // brought up to date at once, as on entering its tab, instead of at the
    // tenth tick.
    if (currentTab() == kSessionsTab) {
        if (auto controller = controllerOf(kSessionsTab)) {
            const gui::WindowBound bound(presence_);
            controller->enter(*this, tabWidgets(kSessionsTab));
        }
    }
    try {
        showTab(currentTab());
    } catch (const std::exception&) {
        // A page without widgets of its own shows only the common ones.
    }
}

bool PanelWindow::updateServerStatus(const std::shared_ptr<HostController>& host) {
    const bool running = GtkWindowImp::updateServerStatus(host);
    // While a command runs both buttons are off, whatever the host reports. When idle exactly one
    // is on: with the host running, start is off and stop is on. Both buttons must exist before
    // the first tick.
    const bool idle = !hostCommandBusy_->load();
    getWidget(kStartButton)->enable(idle && !running);
    getWidget(kStopButton)->enable(idle && running);
    if (menu()) {
        menu()->enableItem(kCommandStartHost, idle);
        menu()->enableItem(kCommandStopHost, idle);
    }
    return running;
}

void PanelWindow::onTimer() {
    updateServerStatus(host_);
    ++timerTicks_;
    const int32_t tab = currentTab();
    // The count goes on while other pages are shown and, being a uint8_t, wraps from 255 to 0.
    // Arriving on the keys page with 200 counted, the next tick makes 201, checks at once and
    // restarts from 0, which is also what the controller's tick then gets. An equality test would
    // miss that case.
    if (tab == kKeysTab && timerTicks_ >= kLibraryCheckTicks) {
        timerTicks_ = 0;
        ensureSignerLibrary(true);
    }
    if (tab == kKeysTab || tab == kSessionsTab) {
        if (auto controller = controllerOf(tab)) {
            const gui::WindowBound bound(presence_);
            controller->tick(timerTicks_);
        }
    }
}

std::vector<WidgetEntry> PanelWindow::tabWidgets(int32_t tab) const {
    if (const auto page = widgets().find(static_cast<int16_t>(tab)); page != widgets().end()) {
        return page->second;
    }
    return {};
}

void PanelWindow::onTabChanged() {
    const int32_t tab = currentTab();
    const std::vector<WidgetEntry> pageWidgets = tabWidgets(tab);
    const gui::WindowBound bound(presence_);
    if (tab == kKeysTab || tab == kSessionsTab) {
        if (tab == kKeysTab) {
            // Entering the page reports a missing library; the check in onTimer keeps quiet about
            // it, so the message does not return every 60 ticks.
            ensureSignerLibrary(false);
        }
        if (auto controller = controllerOf(tab)) {
            controller->enter(*this, pageWidgets);
        }
    } else if (tab == kSettingsTab) {
        // The context is in place before loadCheckboxes is started, as that runs on a worker and
        // may begin at once. The command callback goes through gui::call because executeCommand
        // touches widgets.
        SettingsTab::instance().setContext(
            pageWidgets,
            [this](int32_t id) { return gui::call([&] { return executeCommand(id); }); }, desktop_);
        panel::startBackgroundWork([] { SettingsTab::instance().loadCheckboxes(); });
    }
    for (int32_t other : {kKeysTab, kSessionsTab}) {
        if (auto controller = controllerOf(other)) {
            controller->closeInfoWindows();
        }
    }
    try {
        showTab(tab);
    } catch (const std::exception&) {
        // A page without widgets of its own shows only the common ones.
    }
}

std::shared_ptr<WidgetImp> PanelWindow::heldWidget(const WidgetImp& widget) const {
    for (const auto& [page, entries] : widgets()) {
        for (const WidgetEntry& entry : entries) {
            if (entry.widget.get() == &widget) {
                return entry.widget;
            }
        }
    }
    return nullptr;
}

void PanelWindow::onSelectionChange(WidgetImp& box) {
    const int32_t tab = currentTab();
    auto controller = controllerOf(tab);
    // The work holds the box itself: the window may go while it runs.
    auto held = heldWidget(box);
    if ((tab != kSettingsTab && !controller) || !held) {
        return;
    }
    const gui::WindowBound bound(presence_);
    // The tab number is taken now, so a page change before the worker starts does not send the
    // choice to another page.
    panel::startBackgroundWork([tab, controller = std::move(controller), held = std::move(held)] {
        if (tab == kSettingsTab) {
            SettingsTab::instance().onSelectionChange(*held);
        } else {
            controller->onSelectionChange(*held);
        }
    });
}

bool PanelWindow::executeCommand(int32_t id) {
    switch (id) {
        case kCommandStartHost:
        case kCommandStopHost:
        case kCommandChangeLogLevel:
            runHostCommand(id);
            return true;
        case kCommandShowCertificate:
        case kCommandShowKeyInfo:
        case kCommandShowTokenInfo: {
            const int32_t tab = currentTab();
            auto controller = controllerOf(tab);
            // Off the keys and sessions pages, or with no controller, the command counts as
            // handled and does not reach the base window.
            return (tab == kKeysTab || tab == kSessionsTab) && controller
                       ? controller->executeCommand(id)
                       : true;
        }
        case kCommandPortAutoselect:
        case kCommandCheckForUpdates:
            if (currentTab() == kSettingsTab) {
                SettingsTab::instance().executeCommand(id);
            }
            return true;
        case kLanguageChanged:
            retranslate();
            showTabWidgets(currentTab());
            return true;
        default:
            return GtkWindowImp::executeCommand(id);
    }
}

void PanelWindow::runHostCommand(int32_t id) {
    // Set before the worker starts, so that a tick coming before it begins does not switch a
    // button back on. The buttons return with the first tick after the worker has cleared the
    // flag.
    hostCommandBusy_->store(true);
    getWidget(kStartButton)->enable(false);
    getWidget(kStopButton)->enable(false);
    if (menu()) {
        menu()->enableItem(id, false);
    }
    // An id other than start or stop falls to the log level list, so pass only the three host
    // commands.
    const int32_t widgetId = id == kCommandStartHost  ? kStartButton
                             : id == kCommandStopHost ? kStopButton
                                                      : kLogLevelList;
    // The host's start or stop runs to its end whether or not the window
    // stays: it is bound to no window.
    const gui::WindowBound unbound(nullptr);
    panel::startBackgroundWork(
        [widget = getWidget(widgetId), id, desktop = desktop_, busy = hostCommandBusy_] {
            // Whatever execute throws is caught here, so that the flag below is still cleared;
            // left set, it would keep both buttons off and make destroy wait its full 10 seconds.
            try {
                widget->execute();
            } catch (...) {
                const std::string text = panelCatalog.formatText(
                    "QSCP-006010", panelCatalog.text(processWord(id)), caption().c_str());
                writeErrorLog(text);
                desktop->showMessage(caption(), text, MessageKind::Error);
            }
            busy->store(false);
        });
}

void PanelWindow::ensureSignerLibrary(bool silent) {
    try {
        // The check answers by throwing; a normal return means the library is there.
        libraryCheck_();
    } catch (const LoadLibraryError&) {
        if (!silent) {
            desktop_->showMessage(caption(),
                                  panelCatalog.formatText("QSCP-010005", "libQUOLTSigner.so"),
                                  MessageKind::Error);
        }
    } catch (const std::exception& error) {
        // The silent flag mutes only LoadLibraryError; other exceptions are shown on the timer's
        // check too.
        desktop_->showMessage(caption(), error.what(), MessageKind::Error);
    }
}
