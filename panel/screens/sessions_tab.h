#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel/screens/info_windows.h"
#include "panel/screens/panel_window.h"

// The idle time of a session: minutes (two digits at least) and seconds
// with the catalogue's unit words; "-" for no idle time.
std::string idleTimeText(int64_t seconds);

// The sessions tab: the sessions the running host holds with web pages
// (list 31), and for the selected one its root (32), idle time (33), crypto
// name (34), key-store id (36) and key alias (38), with links to the
// read-only token (35) and key (37) windows. The host's list is fetched on
// worker threads one at a time; the list and the selected session's last
// activity sit under a small lock of their own, so the GUI thread's idle
// time and links read a copy.
class SessionsTab : public TabController, public std::enable_shared_from_this<SessionsTab> {
public:
    // The host's session list; null, or an exception, when the host does not
    // answer (the host controller answers null).
    using SessionList = std::function<nlohmann::json()>;
    // Seconds since 1970.
    using Clock = std::function<int64_t()>;

    SessionsTab(SessionList sessions, std::shared_ptr<InfoWindowFactory> windows,
                Clock clock = systemSeconds);

    void enter(PanelWindow& window, const std::vector<WidgetEntry>& widgets) override;
    // 18: the key window, 25: the token window, of the selected session.
    bool executeCommand(int32_t id) override;
    void onSelectionChange(WidgetImp& box) override;
    // The idle time on every tick, the host's list on every tenth.
    void tick(uint8_t ticks) override;
    void closeInfoWindows() override;

    void setContext(std::vector<WidgetEntry> widgets);
    // Fetches the host's list and shows it when it changed.
    void refresh();
    // GUI thread.
    void updateIdleTime();

    static int64_t systemSeconds();

private:
    void fill(const std::vector<WidgetEntry>& widgets);
    void showSession(const std::vector<WidgetEntry>& widgets);
    std::string idleText() const;
    std::vector<WidgetEntry> widgets() const;
    void startRefresh();
    // The host's list; throws when the host does not answer, so that the
    // list and texts shown stay as they were.
    nlohmann::json fetchSessions() const;

    SessionList sessionList_;
    std::shared_ptr<InfoWindowFactory> windows_;
    Clock clock_;
    // Held by refresh and onSelectionChange.
    std::mutex mutex_;
    // Guards sessions_, lastActivity_ and widgets_.
    mutable std::mutex dataMutex_;
    nlohmann::json sessions_;
    int64_t lastActivity_ = 0;
    std::vector<WidgetEntry> widgets_;
    OpenInfoWindows infoWindows_;
};
