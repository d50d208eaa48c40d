/*
 * Shows the sessions a host reports, with labels and links for the selected one. Entering the tab,
 * every tenth tick or a choice in the list fetches the sessions and stores them in sessions_; fill
 * then loads the list box, lets showSession write the labels and sets the links. mutex_ is only
 * tried, so of two fetches at once the later gives up. dataMutex_ is held just to compare, move or
 * copy data and is released before any gui::call. The idle time needs no fetch: it is the clock
 * minus lastActivity_.
 */
#include "panel/screens/sessions_tab.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "common/error_log.h"
#include "panel/net/signer_library.h"
#include "panel/screens/json_values.h"
#include "panel/widgets/background_work.h"
#include "panel/widgets/command.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/panel_messages.h"

namespace {

using nlohmann::json;
using screens::isEmptyValue;
using screens::itemAt;
using screens::memberOf;

constexpr int32_t kSessionList = 31;
constexpr int32_t kRootLabel = 32;
constexpr int32_t kIdleLabel = 33;
constexpr int32_t kCryptoNameLabel = 34;
constexpr int32_t kTokenLink = 35;
constexpr int32_t kStoreIdLabel = 36;
constexpr int32_t kKeyLink = 37;
constexpr int32_t kAliasLabel = 38;
constexpr uint8_t kRefreshTicks = 10;
// Also a test value: fill enables the key link only when the alias label shows something else, so
// both must use this constant.
constexpr const char* kMissing = "-";

// The member's text; "-" when it is absent (or empty, where asked).
std::string textOr(const json& object, const char* name, bool emptyIsMissing = false) {
    // A member that is present but not a string makes get throw, which ends the fill.
    const json value = memberOf(object, name);
    if (value.is_null()) {
        return kMissing;
    }
    const std::string text = value.get<std::string>();
    return text.empty() && emptyIsMissing ? kMissing : text;
}

// A fraction is cut towards zero, so 12.9 gives 12; a string or null throws.
int64_t secondsOf(const json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_float()) {
        return static_cast<int64_t>(value.get<double>());
    }
    return value.get<int64_t>();
}

ComboboxItems& sessionBox(const std::vector<WidgetEntry>& widgets) {
    return findCombobox(widgets, kSessionList);
}

// Reached from workers and, through updateIdleTime, from the GUI thread itself.
void setLabel(const std::vector<WidgetEntry>& widgets, int32_t id, const std::string& text) {
    gui::call([&] { findWidget(widgets, id)->setText(text); });
}

}  // namespace

// 75 gives 75 / 60 = 1 and 75 % 60 = 15, so "01" and "15" with their units. Hours are not split
// off: 3600 shows 60 minutes. A negative value, from a clock behind the session's time, shows "-"
// too.
std::string idleTimeText(int64_t seconds) {
    if (seconds <= 0) {
        return kMissing;
    }
    char minutes[32];
    char rest[8];
    std::snprintf(minutes, sizeof minutes, "%02lld", static_cast<long long>(seconds / 60));
    std::snprintf(rest, sizeof rest, "%02lld", static_cast<long long>(seconds % 60));
    return minutes + panelCatalog.textString("QSCP-000005") + rest +
           panelCatalog.textString("QSCP-000006");
}

// Wall-clock time, because it is subtracted from the times the host sends.
int64_t SessionsTab::systemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

SessionsTab::SessionsTab(SessionList sessions, std::shared_ptr<InfoWindowFactory> windows,
                         Clock clock)
    : sessionList_(std::move(sessions)), windows_(std::move(windows)), clock_(std::move(clock)) {}

void SessionsTab::setContext(std::vector<WidgetEntry> widgets) {
    std::lock_guard lock(dataMutex_);
    widgets_ = std::move(widgets);
}

// Returns a copy, so callers can make GUI calls without holding dataMutex_.
std::vector<WidgetEntry> SessionsTab::widgets() const {
    std::lock_guard lock(dataMutex_);
    return widgets_;
}

void SessionsTab::enter(PanelWindow&, const std::vector<WidgetEntry>& widgets) {
    // Must come first: the worker started next reads widgets_.
    setContext(widgets);
    startRefresh();
}

void SessionsTab::startRefresh() {
    // The shared pointer keeps the tab alive until the worker ends; the tab must therefore be
    // owned by a shared_ptr.
    panel::startBackgroundWork([self = shared_from_this()] { self->refresh(); });
}

void SessionsTab::tick(uint8_t ticks) {
    updateIdleTime();
    if (ticks % kRefreshTicks == 0) {
        startRefresh();
    }
}

nlohmann::json SessionsTab::fetchSessions() const {
    json list = sessionList_();
    if (list.is_null()) {
        // Turns null into the same failure as an exception, thrown before the callers touch
        // sessions_.
        throw std::runtime_error("the host does not answer");
    }
    return list;
}

void SessionsTab::refresh() {
    // Skips instead of waiting, so that workers do not queue up behind a slow host; a later tick
    // tries again.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    try {
        json list = fetchSessions();
        {
            std::lock_guard data(dataMutex_);
            // Refilling would disturb the box for nothing. sessions_ starts as null, so even a
            // first empty list differs and is shown.
            if (list == sessions_) {
                return;
            }
            sessions_ = std::move(list);
        }
        // Outside the block above, because fill locks dataMutex_ again and a std::mutex must not
        // be locked twice by one thread.
        fill(widgets());
    } catch (const std::exception&) {
        // The host does not answer: the old list stays until the next try.
    }
}

void SessionsTab::onSelectionChange(WidgetImp& box) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    try {
        const auto entries = widgets();
        if (findWidget(entries, kSessionList).get() != &box) {
            return;
        }
        // Open windows belong to the previous choice. They close before the fetch, so also when
        // the host then fails to answer.
        gui::call([this] { closeInfoWindows(); });
        json list = fetchSessions();
        {
            std::lock_guard data(dataMutex_);
            sessions_ = std::move(list);
        }
        // Unlike refresh, fills even when the list is unchanged, since another row needs other
        // labels.
        fill(entries);
    } catch (const std::exception&) {
        // As in refresh.
    }
}

void SessionsTab::fill(const std::vector<WidgetEntry>& widgets) {
    const json sessions = [this] {
        std::lock_guard data(dataMutex_);
        return sessions_;
    }();
    auto list = findWidget(widgets, kSessionList);
    // Keeps the user from choosing a row while the items and labels are being replaced.
    gui::call([&] { list->enable(false); });
    try {
        gui::call(
            [&] { sessionBox(widgets).setItems(sessions.is_null() ? json::array() : sessions); });
        showSession(widgets);
        // Read after setItems, which can move the selection when the list shrinks.
        const int32_t index = gui::call([&] { return sessionBox(widgets).selectedIndex(); });
        const json session = itemAt(sessions, index);
        const json store = memberOf(session, "keystore");
        const json storeType = memberOf(store, "cryptoType");
        // A missing or non-string cryptoType counts as an empty type here instead of throwing.
        const bool tokenLink =
            index >= 0 && !isEmptyValue(store) &&
            isTokenKeyStoreType(storeType.is_string() ? storeType.get<std::string>()
                                                      : std::string());
        // Depends on showSession having written the alias label.
        gui::call([&] {
            findWidget(widgets, kTokenLink)->enable(tokenLink);
            findWidget(widgets, kKeyLink)
                ->enable(findWidget(widgets, kAliasLabel)->text() != kMissing);
        });
    } catch (...) {
        // Without this a malformed session would leave the list disabled, as the callers swallow
        // the exception.
        gui::call([&] { list->enable(true); });
        throw;
    }
    gui::call([&] { list->enable(true); });
}

void SessionsTab::showSession(const std::vector<WidgetEntry>& widgets) {
    const int32_t index = gui::call([&] { return sessionBox(widgets).selectedIndex(); });
    const json sessions = [this] {
        std::lock_guard data(dataMutex_);
        return sessions_;
    }();
    if (index < 0 || !sessions.is_array() || static_cast<size_t>(index) >= sessions.size()) {
        {
            std::lock_guard data(dataMutex_);
            // Zero marks "no session" for idleText.
            lastActivity_ = 0;
        }
        for (int32_t id : {kRootLabel, kStoreIdLabel, kCryptoNameLabel, kAliasLabel}) {
            setLabel(widgets, id, kMissing);
        }
    } else {
        const json& session = sessions[static_cast<size_t>(index)];
        setLabel(widgets, kRootLabel, textOr(session, "root", true));
        // "time" is required: at throws when it is absent.
        const int64_t time = secondsOf(session.at("time"));
        {
            std::lock_guard data(dataMutex_);
            lastActivity_ = time;
        }
        const json store = memberOf(session, "keystore");
        const json key = memberOf(session, "keyInfo");
        setLabel(widgets, kStoreIdLabel,
                 isEmptyValue(store) ? std::string(kMissing) : store.at("id").get<std::string>());
        setLabel(widgets, kAliasLabel,
                 isEmptyValue(key) ? std::string(kMissing) : textOr(key, "keyAlias"));
        // The key's name wins over the store's: a "GOST key" on a "Rutoken" store shows "GOST
        // key", the store alone shows "Rutoken", and neither shows "-".
        setLabel(widgets, kCryptoNameLabel,
                 !isEmptyValue(key)    ? textOr(key, "cryptoName")
                 : isEmptyValue(store) ? std::string(kMissing)
                                       : textOr(store, "cryptoName"));
    }
    // Comes last because idleText reads the lastActivity_ set above.
    setLabel(widgets, kIdleLabel, idleText());
}

std::string SessionsTab::idleText() const {
    const int64_t last = [this] {
        std::lock_guard data(dataMutex_);
        return lastActivity_;
    }();
    return last == 0 ? std::string(kMissing) : idleTimeText(clock_() - last);
}

void SessionsTab::updateIdleTime() {
    const auto entries = widgets();
    // A tick may come before setContext has supplied any widgets.
    if (entries.empty()) {
        return;
    }
    setLabel(entries, kIdleLabel, idleText());
}

// Returns true on every path; a failure only reaches the error log.
bool SessionsTab::executeCommand(int32_t id) {
    try {
        const auto entries = widgets();
        const int32_t index = gui::call([&] { return sessionBox(entries).selectedIndex(); });
        if (index < 0) {
            return true;
        }
        // The index and the list are read at different moments. If a refresh shortened the list in
        // between, at throws and no window opens.
        const json session = [&] {
            std::lock_guard data(dataMutex_);
            return sessions_.at(static_cast<size_t>(index));
        }();
        if (id == kCommandShowKeyInfo) {
            infoWindows_.key = windows_->openKeyInfo(session.at("keyInfo"), true, {});
        } else if (id == kCommandShowTokenInfo) {
            infoWindows_.token = windows_->openTokenInfo(session.at("keystore"), true);
        }
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
    }
    return true;
}

void SessionsTab::closeInfoWindows() {
    infoWindows_.closeAll();
}
