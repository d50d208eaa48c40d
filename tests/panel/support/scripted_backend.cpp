/*
 * Keeps windows, widgets, a tray menu and desktop services in memory for a test to read back. A
 * window hands its log to the widgets and menu it creates, so their calls land in one list in the
 * order they came. The record helpers check for the GUI thread and then log; combo box contents
 * and widget queries are checked but not logged. The desktop part takes calls from any thread: one
 * mutex guards its queues, flags and records, and one condition variable wakes held opens and
 * waiting tests. Answers must be queued before they are asked for, or a default is given.
 */
#include "tests/panel/support/scripted_backend.h"

#include <algorithm>
#include <chrono>

#include "common/basic_exception.h"
#include "panel/widgets/gui_thread.h"
#include "panel/widgets/panel_messages.h"

void ScriptedLog::add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> ScriptedLog::lines() const {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so a caller can walk it while other calls are still being
    // logged.
    return lines_;
}

bool ScriptedLog::contains(const std::string& line) const {
    std::lock_guard lock(mutex_);
    // Matches a whole line, not a part: "widget 7 show" is found only if it was logged exactly so.
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

void ScriptedLog::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// ---- widgets ----------------------------------------------------------------

ScriptedWidget::ScriptedWidget(WidgetKind kind, int32_t id, WidgetInfo info,
                               std::shared_ptr<Command> command, std::shared_ptr<ScriptedLog> log)
    : WidgetImp(std::move(info), std::move(command)), kind_(kind), id_(id), log_(std::move(log)) {}

void ScriptedWidget::record(const std::string& call) const {
    // The thread check comes before the log entry and names the widget and call, so a call from
    // the wrong thread can be traced to its widget.
    gui::requireGuiThread("widget " + std::to_string(id_) + " " + call);
    log_->add("widget " + std::to_string(id_) + " " + call);
}

void ScriptedWidget::show(bool visible) {
    record(visible ? "show" : "hide");
    visible_ = visible;
}

void ScriptedWidget::enable(bool enabled) {
    record(enabled ? "enable" : "disable");
    enabled_ = enabled;
}

bool ScriptedWidget::isEnabled() const {
    // Queries check the thread as well but leave no log line, so reading a state does not disturb
    // the sequence a test compares.
    gui::requireGuiThread("isEnabled");
    return enabled_;
}

void ScriptedWidget::setText(const std::string& text) {
    record("text " + text);
    storeText(text);
}

std::string ScriptedWidget::text() const {
    gui::requireGuiThread("text");
    return displayText();
}

void ScriptedWidget::retranslate() {
    // Has to come before the log line, which reports the refreshed text.
    refreshDisplayText();
    record("text " + displayText());
}

void ScriptedWidget::setToolTip(const std::string& text) {
    record("tooltip " + text);
    toolTip_ = text;
}

ScriptedCombobox::ScriptedCombobox(int32_t id, WidgetInfo info, std::shared_ptr<Command> command,
                                   nlohmann::json items, std::shared_ptr<ScriptedLog> log)
    : ScriptedWidget(WidgetKind::Combobox, id, std::move(info), std::move(command), std::move(log)),
      items_(std::move(items)) {
    // The first item is selected from the start; -1 means no selection.
    selected_ = count() > 0 ? 0 : -1;
}

size_t ScriptedCombobox::count() const {
    // Tells how many entries the JSON value stands for: an array or object counts its elements,
    // null counts none and a single plain value counts as one. So ["a","b"] gives 2, "a" gives 1,
    // and both null and [] give 0.
    return items_.is_array() || items_.is_object() ? items_.size() : (items_.is_null() ? 0 : 1);
}

bool ScriptedCombobox::isEnabled() const {
    // The enabled flag itself is left alone while the list is empty, so a box that was enabled
    // reports so again once setItems() brings entries.
    return ScriptedWidget::isEnabled() && count() > 0;
}

nlohmann::json ScriptedCombobox::items() const {
    gui::requireGuiThread("items");
    return items_;
}

void ScriptedCombobox::setItems(const nlohmann::json& items) {
    gui::requireGuiThread("setItems");
    items_ = items;
    const auto size = static_cast<int32_t>(count());
    // A selection that still fits the new list is kept, otherwise it falls back to the first item.
    // With index 2 selected, a new list of two items gives 0, while index 1 would stay 1; an empty
    // list gives -1.
    if (selected_ < 0 || selected_ >= size) {
        selected_ = size > 0 ? 0 : -1;
    }
}

int32_t ScriptedCombobox::selectedIndex() const {
    gui::requireGuiThread("selectedIndex");
    return selected_;
}

void ScriptedCombobox::select(int32_t index) {
    gui::requireGuiThread("select");
    // An index out of range clears the selection instead of being clamped: with three items,
    // select(3) and select(-1) both leave -1.
    selected_ = index >= 0 && index < static_cast<int32_t>(count()) ? index : -1;
}

// ---- tray menu --------------------------------------------------------------

void ScriptedMenu::record(const std::string& call) const {
    gui::requireGuiThread("menu " + call);
    log_->add("menu " + call);
}

void ScriptedMenu::refreshServerItem(HostController& host) {
    MenuImp::refreshServerItem(host);
    // The base class may have changed the item's text, so the drawn labels are built again.
    retranslate();
}

void ScriptedMenu::addItem(const MenuItem& item) {
    MenuImp::addItem(item);
    record("add " + std::to_string(item.id()));
    // The item's text is a catalogue key here; the label keeps the text looked up at this moment,
    // until retranslate() looks it up again.
    labels_.push_back(panelCatalog.textString(item.text.c_str()));
}

void ScriptedMenu::removeItem(int32_t id) {
    MenuImp::removeItem(id);
    record("remove " + std::to_string(id));
    // Rebuilds the labels from the items that are left. The log therefore shows a "retranslate"
    // line after each "remove" line.
    retranslate();
}

void ScriptedMenu::replaceItem(int32_t oldId, const MenuItem& item) {
    MenuImp::replaceItem(oldId, item);
    record("replace " + std::to_string(oldId) + " " + std::to_string(item.id()));
    labels_.clear();
    for (const MenuItem& entry : items()) {
        labels_.push_back(entry.text);
    }
}

void ScriptedMenu::enableItem(int32_t id, bool enabled) {
    record((enabled ? "enable " : "disable ") + std::to_string(id));
    if (enabled) {
        disabled_.erase(id);
    } else {
        disabled_.insert(id);
    }
}

void ScriptedMenu::retranslate() {
    record("retranslate");
    labels_.clear();
    for (const MenuItem& entry : items()) {
        labels_.push_back(panelCatalog.textString(entry.text.c_str()));
    }
}

std::vector<std::string> ScriptedMenu::labels() const {
    return labels_;
}

// ---- windows ----------------------------------------------------------------

ScriptedWindow::ScriptedWindow(const WindowInfo& info, std::shared_ptr<ScriptedLog> log,
                               WindowScript script)
    : WindowImp(info.title, info.width, info.height),
      info_(info),
      log_(std::move(log)),
      script_(script) {
    // Makes the constructing thread the GUI thread, which the checks in the record helpers then
    // expect. Build the window on the thread that will use it.
    gui::claimCurrentThread();
}

void ScriptedWindow::record(const std::string& call) const {
    gui::requireGuiThread("window " + call);
    log_->add("window " + info_.className + " " + call);
}

bool ScriptedWindow::create() {
    record("create");
    // When the script says creation fails, the call is still logged, the caption stays unset and a
    // new window returns false.
    if (script_.createSucceeds) {
        exists_ = true;
        caption_ = titleText();
    }
    return exists_;
}

void ScriptedWindow::show() {
    record("show");
    // Showing a window that was not created, or was destroyed, is logged but leaves it invisible.
    visible_ = exists_;
}

void ScriptedWindow::hide() {
    record("hide");
    visible_ = false;
}

void ScriptedWindow::destroy() {
    record("destroy");
    exists_ = false;
    visible_ = false;
}

void ScriptedWindow::retranslate() {
    record("retranslate");
    caption_ = titleText();
    // The tray menu is optional, so a window without one goes straight on to its widgets, on all
    // tabs and not just one.
    if (menu()) {
        menu()->retranslate();
    }
    for (const auto& [tab, entries] : widgets()) {
        for (const WidgetEntry& entry : entries) {
            entry.widget->retranslate();
        }
    }
}

void ScriptedWindow::add(WidgetKind kind, int32_t id, const WidgetInfo& info,
                         std::shared_ptr<Command> command) {
    // Logs the kind as its enum number, then the id. The widget gets the window's own log, so its
    // later calls follow this line in the same list.
    record("add " + std::to_string(static_cast<int>(kind)) + " " + std::to_string(id));
    addWidget(WidgetEntry{
        id, std::make_shared<ScriptedWidget>(kind, id, info, std::move(command), log_)});
}

void ScriptedWindow::addTabpanel(const TabpanelInfo& info) {
    add(WidgetKind::Tabpanel, info.id, info.info, nullptr);
}

void ScriptedWindow::addCombobox(const ComboboxInfo& info) {
    // Does not go through add(), which makes plain widgets: a combo box needs its own type to hold
    // the items. The log line must keep the form add() uses, so tests can look for both kinds
    // alike.
    record("add " + std::to_string(static_cast<int>(WidgetKind::Combobox)) + " " +
           std::to_string(info.id));
    addWidget(WidgetEntry{info.id, std::make_shared<ScriptedCombobox>(
                                       info.id, info.info, info.command, info.values, log_)});
}

void ScriptedWindow::addLabel(const LabelInfo& info) {
    add(WidgetKind::Label, info.id, info.info, nullptr);
}

void ScriptedWindow::addImage(const LabelInfo& info) {
    add(WidgetKind::Image, info.id, info.info, nullptr);
}

void ScriptedWindow::addButton(const ButtonInfo& info) {
    add(WidgetKind::Button, info.id, info.info, info.command);
}

void ScriptedWindow::addSyslink(const ButtonInfo& info) {
    add(WidgetKind::Syslink, info.id, info.info, info.command);
}

void ScriptedWindow::addCheckbox(const ButtonInfo& info) {
    add(WidgetKind::Checkbox, info.id, info.info, info.command);
}

void ScriptedWindow::createTrayMenu(TrayToolTip toolTip) {
    record("tray");
    // An existing menu ends the call before the failure script is looked at, so a second call
    // neither throws nor replaces the first tooltip. The "tray" line is logged in every case.
    if (menu()) {
        return;
    }
    if (script_.trayMenuFails) {
        throw BasicException(0, panelCatalog.textString("QSCP-006002"));
    }
    // Set only after the failure check, so a window whose tray menu failed still reports an empty
    // tooltip.
    trayToolTip_ = std::move(toolTip);
    setMenu(std::make_shared<ScriptedMenu>(log_));
}

bool ScriptedWindow::isVisible() const {
    return visible_;
}

std::shared_ptr<ScriptedWidget> ScriptedWindow::scriptedWidget(int32_t id) const {
    // Gives null when the widget found is not a scripted one, or when there is none.
    return std::dynamic_pointer_cast<ScriptedWidget>(getWidget(id));
}

std::shared_ptr<ScriptedMenu> ScriptedWindow::scriptedMenu() const {
    return std::dynamic_pointer_cast<ScriptedMenu>(menu());
}

// ---- desktop ----------------------------------------------------------------

void ScriptedDesktop::showMessage(const std::string& caption, const std::string& text,
                                  MessageKind kind) {
    std::lock_guard lock(mutex_);
    messages_.push_back(Message{caption, text, kind, {}});
    changed_.notify_all();
}

void ScriptedDesktop::showPathMessage(const std::string& caption, const std::string& text,
                                      MessageKind kind, const std::string& path) {
    std::lock_guard lock(mutex_);
    // The path is what sets this message apart from a plain one, whose path stays empty.
    messages_.push_back(Message{caption, text, kind, path});
    changed_.notify_all();
}

bool ScriptedDesktop::askYesNo(const std::string& caption, const std::string& text,
                               MessageKind kind) {
    std::lock_guard lock(mutex_);
    // The question is recorded before the answer is picked, so it shows up in messages() and
    // counts for waitForOutcomes() even when nothing was queued and the answer is no.
    messages_.push_back(Message{caption, text, kind, {}});
    changed_.notify_all();
    if (answers_.empty()) {
        return false;
    }
    const bool yes = answers_.front();
    answers_.pop_front();
    return yes;
}

bool ScriptedDesktop::openPath(const std::string& path) {
    // A unique_lock, because the wait has to release the mutex: holdOpens(false) needs it to let
    // this call go on. The path is recorded only after the wait, so openedPaths() does not list it
    // while opens are held.
    std::unique_lock lock(mutex_);
    // A test that never lets go fails on its own clock, not by hanging.
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !opensHeld_; });
    paths_.push_back(path);
    changed_.notify_all();
    return opensSucceed_;
}

bool ScriptedDesktop::canShowFolders() {
    std::lock_guard lock(mutex_);
    return showsFolders_;
}

bool ScriptedDesktop::openUrl(const std::string& url) {
    std::unique_lock lock(mutex_);
    // A test that never lets go fails on its own clock, not by hanging.
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !opensHeld_; });
    // Recorded whether or not the open succeeds; the script decides just the return value.
    urls_.push_back(url);
    changed_.notify_all();
    return opensSucceed_;
}

std::string ScriptedDesktop::defaultMailClient() {
    std::lock_guard lock(mutex_);
    return mailClient_;
}

bool ScriptedDesktop::openMailLink(const std::string& link) {
    std::lock_guard lock(mutex_);
    mailLinks_.push_back(link);
    changed_.notify_all();
    return true;
}

bool ScriptedDesktop::promptCredentials(const std::string& /*message*/, const std::string& caption,
                                        std::string& user, std::string& password, bool& remember) {
    std::lock_guard lock(mutex_);
    credentialPrompts_.push_back(caption);
    // Two cases end as a cancelled prompt: an empty queue, and a queued entry that holds no
    // answer. The second is used up by this prompt. In both, user, password and remember keep the
    // caller's values.
    std::optional<CredentialAnswer> answer;
    if (!credentialAnswers_.empty()) {
        answer = std::move(credentialAnswers_.front());
        credentialAnswers_.pop_front();
    }
    if (!answer) {
        return false;
    }
    user = answer->user;
    password = answer->password;
    remember = answer->remember;
    return true;
}

namespace {

// Writes into a record it shares with the desktop, under the desktop's own mutex. The record
// outlives the window, so a test can read it after the window is gone; the mutex is held by
// reference, so the desktop must outlive the window.
class ScriptedProgressWindow : public ProgressWindow {
public:
    ScriptedProgressWindow(std::mutex& mutex,
                           std::shared_ptr<ScriptedDesktop::ProgressRecord> record,
                           int cancelAtPercent)
        : mutex_(mutex), record_(std::move(record)), cancelAtPercent_(cancelAtPercent) {}
    void setText(const std::string& text) override {
        std::lock_guard lock(mutex_);
        record_->texts.push_back(text);
    }
    void setPercent(int percent) override {
        std::lock_guard lock(mutex_);
        record_->percents.push_back(percent);
    }
    void disableCancel() override {
        std::lock_guard lock(mutex_);
        record_->cancelDisabled = true;
    }
    void showBusy() override {
        std::lock_guard lock(mutex_);
        record_->busy = true;
    }
    bool cancelRequested() const override {
        std::lock_guard lock(mutex_);
        // A negative limit never cancels, and 0 cancels at once, before a percentage arrives.
        // Otherwise the latest percentage decides: with a limit of 50, the sequence 10, 40 gives
        // false and a following 55 gives true, but a later 20 would give false again.
        // disableCancel() overrides all of these.
        return cancelAtPercent_ >= 0 && !record_->cancelDisabled &&
               (cancelAtPercent_ == 0 ||
                (!record_->percents.empty() && record_->percents.back() >= cancelAtPercent_));
    }
    void close() override {
        std::lock_guard lock(mutex_);
        record_->closed = true;
    }

private:
    std::mutex& mutex_;
    std::shared_ptr<ScriptedDesktop::ProgressRecord> record_;
    int cancelAtPercent_;
};

}  // namespace

UpdateChoice ScriptedDesktop::askInstallUpdate(const std::string& /*caption*/,
                                               const std::string& text) {
    std::lock_guard lock(mutex_);
    updateOffers_.push_back(text);
    if (updateChoices_.empty()) {
        return UpdateChoice::RemindLater;
    }
    const UpdateChoice choice = updateChoices_.front();
    updateChoices_.pop_front();
    return choice;
}

std::unique_ptr<ProgressWindow> ScriptedDesktop::openProgressWindow(const std::string& /*caption*/,
                                                                    const std::string& text) {
    std::lock_guard lock(mutex_);
    auto record = std::make_shared<ProgressRecord>();
    // The opening text is the first entry of texts; those from setText() follow it.
    record->texts.push_back(text);
    progressWindows_.push_back(record);
    // The limit is copied into the window, so a later setCancelAtPercent() does not reach windows
    // already open.
    return std::make_unique<ScriptedProgressWindow>(mutex_, record, cancelAtPercent_);
}

void ScriptedDesktop::queueUpdateChoice(UpdateChoice choice) {
    std::lock_guard lock(mutex_);
    updateChoices_.push_back(choice);
}

std::vector<std::string> ScriptedDesktop::updateOffers() const {
    std::lock_guard lock(mutex_);
    return updateOffers_;
}

void ScriptedDesktop::setCancelAtPercent(int percent) {
    std::lock_guard lock(mutex_);
    cancelAtPercent_ = percent;
}

std::vector<ScriptedDesktop::ProgressRecord> ScriptedDesktop::progressWindows() const {
    std::lock_guard lock(mutex_);
    std::vector<ProgressRecord> copies;
    for (const auto& record : progressWindows_) {
        // Copies the records themselves, not the pointers, so the result is a snapshot that open
        // windows no longer change.
        copies.push_back(*record);
    }
    return copies;
}

void ScriptedDesktop::queueCredentials(std::optional<CredentialAnswer> answer) {
    std::lock_guard lock(mutex_);
    credentialAnswers_.push_back(std::move(answer));
}

std::vector<std::string> ScriptedDesktop::credentialPrompts() const {
    std::lock_guard lock(mutex_);
    return credentialPrompts_;
}

void ScriptedDesktop::setShowsFolders(bool shows) {
    std::lock_guard lock(mutex_);
    showsFolders_ = shows;
}

void ScriptedDesktop::setOpensSucceed(bool succeed) {
    std::lock_guard lock(mutex_);
    opensSucceed_ = succeed;
}

void ScriptedDesktop::holdOpens(bool held) {
    std::lock_guard lock(mutex_);
    opensHeld_ = held;
    // Wakes calls waiting in openPath() and openUrl(), which look at the flag again; without this
    // they would sit out their time limit.
    changed_.notify_all();
}

void ScriptedDesktop::setDefaultMailClient(std::string client) {
    std::lock_guard lock(mutex_);
    mailClient_ = std::move(client);
}

void ScriptedDesktop::queueAnswer(bool yes) {
    std::lock_guard lock(mutex_);
    // Answers are used in the order they were queued, one for each question.
    answers_.push_back(yes);
}

std::vector<ScriptedDesktop::Message> ScriptedDesktop::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::string> ScriptedDesktop::openedPaths() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

std::vector<std::string> ScriptedDesktop::openedUrls() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

std::vector<std::string> ScriptedDesktop::mailLinks() const {
    std::lock_guard lock(mutex_);
    return mailLinks_;
}

bool ScriptedDesktop::waitForOutcomes(size_t count) const {
    std::unique_lock lock(mutex_);
    // Counts everything since the desktop was made, as neither list is ever emptied: one message
    // and one mail link satisfy a count of 2. Opened paths and links do not count. If enough have
    // already arrived it returns true without waiting.
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return messages_.size() + mailLinks_.size() >= count; });
}
