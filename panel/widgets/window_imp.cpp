#include "panel/widgets/window_imp.h"

#include <exception>

#include "common/basic_exception.h"
#include "common/error_log.h"
#include "panel/widgets/background_work.h"
#include "panel/widgets/panel_messages.h"
#include "panel/widgets/server_texts.h"

namespace {

// Automatic starts of a host that went away stop after this many.
constexpr int32_t kStartAttemptLimit = 10;

// The widgets the refresh writes and the stop button it reads.
constexpr int32_t kAddressLinkId = 2;
constexpr int32_t kStatusLabelId = 3;
constexpr int32_t kUptimeLabelId = 4;
constexpr int32_t kStopButtonId = 8;

void hostRestartThread(const std::shared_ptr<HostController>& host) {
    // An escaped exception would end the panel: a failed start is logged
    // and the next refresh may try again.
    panel::startBackgroundWork([host] { host->start(false); });
}

}  // namespace

WindowImp::WindowImp(std::string titleKey, int32_t width, int32_t height)
    : title_(std::move(titleKey)), width_(width), height_(height) {}

WindowImp::~WindowImp() {
    widgets_.clear();
    menu_.reset();
}

bool WindowImp::updateServerStatus(const std::shared_ptr<HostController>& host) {
    const HostStatus status = host->status();
    if (!status.running && host->startAttempts() < kStartAttemptLimit) {
        // A stop button that is still enabled means the last refresh saw the
        // host running: it has just gone, and is started again at once.
        // Otherwise the controller decides (it may ask the user first).
        const bool mayStart = !isStopButtonDisabled() || host->pollRestart();
        if (mayStart) {
            writeErrorLog("retry to start server");
            hostRestartThread(host);
        }
    }
    const auto address = getWidget(kAddressLinkId);
    address->setText(localServerLinkText(status.port));
    address->setToolTip(localServerUrl(status.port));
    getWidget(kUptimeLabelId)->setText(status.uptime);
    getWidget(kStatusLabelId)->setText(serverStatusText(status.running));
    if (menu_) {
        menu_->refreshServerItem(*host);
    }
    return status.running;
}

void WindowImp::addMenuItem(const MenuItem& item) {
    if (menu_) {
        menu_->addItem(item);
    }
}

bool WindowImp::executeCommand(int32_t id) {
    for (const auto& [tab, entries] : widgets_) {
        for (const WidgetEntry& entry : entries) {
            if (entry.widget->commandId() == id) {
                entry.widget->execute();
                return true;
            }
        }
    }
    return menu_ ? menu_->execute(id) : false;
}

bool WindowImp::isStopButtonDisabled() const {
    return !getWidget(kStopButtonId)->isEnabled();
}

void WindowImp::addWidget(const WidgetEntry& entry) {
    widgets_[static_cast<int16_t>(entry.widget->tabIndex())].push_back(entry);
}

std::shared_ptr<WidgetImp> WindowImp::getWidget(int32_t id) const {
    for (const auto& [tab, entries] : widgets_) {
        for (const WidgetEntry& entry : entries) {
            if (entry.id == id) {
                return entry.widget;
            }
        }
    }
    throwWidgetNotFound(id);
}

void WindowImp::showTab(int32_t tabIndex) {
    for (const auto& [tab, entries] : widgets_) {
        if (tab == -1) {
            continue;
        }
        for (const WidgetEntry& entry : entries) {
            entry.widget->show(false);
        }
    }
    if (tabIndex == -1) {
        return;
    }
    for (const WidgetEntry& entry : widgets_.at(static_cast<int16_t>(tabIndex))) {
        entry.widget->show(true);
    }
}

int32_t WindowImp::showTabWidgets(int32_t tabIndex) {
    if (tabIndex == -1) {
        return -1;
    }
    for (const WidgetEntry& entry : widgets_.at(static_cast<int16_t>(tabIndex))) {
        entry.widget->show(true);
    }
    return tabIndex;
}

std::string WindowImp::titleText() const {
    return panelText(title_.c_str());
}

Window::Window(std::shared_ptr<WindowImp> imp) : imp_(std::move(imp)) {
    if (!imp_->create()) {
        throw BasicException(0, panelCatalog.textString("QSCP-006019"));
    }
}
