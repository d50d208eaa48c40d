#pragma once

// A drawing back-end for tests: windows, widgets and the tray menu that draw
// nothing, record every call in a shared log and check that each arrives on
// the GUI thread (the thread that made the window); desktop services that
// answer from a script.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "panel/widgets/desktop_services.h"
#include "panel/widgets/menu_imp.h"
#include "panel/widgets/widget_imp.h"
#include "panel/widgets/window_imp.h"

// The calls the scripted widgets, windows and menus received, in order.
class ScriptedLog {
public:
    void add(std::string line);
    std::vector<std::string> lines() const;
    bool contains(const std::string& line) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class ScriptedWidget : public WidgetImp {
public:
    ScriptedWidget(WidgetKind kind, int32_t id, WidgetInfo info, std::shared_ptr<Command> command,
                   std::shared_ptr<ScriptedLog> log);

    WidgetKind kind() const override { return kind_; }
    void show(bool visible) override;
    void enable(bool enabled) override;
    bool isEnabled() const override;
    void setText(const std::string& text) override;
    std::string text() const override;
    void retranslate() override;
    void setToolTip(const std::string& text) override;

    int32_t id() const { return id_; }
    bool isShown() const { return visible_; }
    const std::string& toolTip() const { return toolTip_; }

private:
    void record(const std::string& call) const;

    WidgetKind kind_;
    int32_t id_;
    bool visible_ = true;
    bool enabled_ = true;
    std::string toolTip_;
    std::shared_ptr<ScriptedLog> log_;
};

// A combo box: its items and selection as the GTK one keeps them; disabled
// whatever is asked while it has no items.
class ScriptedCombobox : public ScriptedWidget, public ComboboxItems {
public:
    ScriptedCombobox(int32_t id, WidgetInfo info, std::shared_ptr<Command> command,
                     nlohmann::json items, std::shared_ptr<ScriptedLog> log);

    bool isEnabled() const override;
    nlohmann::json items() const override;
    void setItems(const nlohmann::json& items) override;
    int32_t selectedIndex() const override;
    void select(int32_t index) override;

private:
    size_t count() const;

    nlohmann::json items_;
    int32_t selected_ = -1;
};

class ScriptedMenu : public MenuImp {
public:
    explicit ScriptedMenu(std::shared_ptr<ScriptedLog> log) : log_(std::move(log)) {}

    void refreshServerItem(HostController& host) override;
    void addItem(const MenuItem& item) override;
    void removeItem(int32_t id) override;
    void replaceItem(int32_t oldId, const MenuItem& item) override;
    void enableItem(int32_t id, bool enabled) override;
    void retranslate() override;

    // The labels as drawn, in order.
    std::vector<std::string> labels() const;

private:
    void record(const std::string& call) const;

    std::shared_ptr<ScriptedLog> log_;
    std::vector<std::string> labels_;
    std::set<int32_t> disabled_;
};

// What a scripted window does when asked to create its window or tray menu.
struct WindowScript {
    bool createSucceeds = true;
    bool trayMenuFails = false;
};

class ScriptedWindow : public WindowImp {
public:
    ScriptedWindow(const WindowInfo& info, std::shared_ptr<ScriptedLog> log,
                   WindowScript script = {});

    bool create() override;
    void show() override;
    void hide() override;
    void destroy() override;
    void retranslate() override;
    void addTabpanel(const TabpanelInfo& info) override;
    void addCombobox(const ComboboxInfo& info) override;
    void addLabel(const LabelInfo& info) override;
    void addImage(const LabelInfo& info) override;
    void addButton(const ButtonInfo& info) override;
    void addSyslink(const ButtonInfo& info) override;
    void addCheckbox(const ButtonInfo& info) override;
    void createTrayMenu(TrayToolTip toolTip) override;
    bool isVisible() const override;

    const WindowInfo& info() const { return info_; }
    std::string caption() const { return caption_; }
    bool exists() const { return exists_; }
    std::shared_ptr<ScriptedWidget> scriptedWidget(int32_t id) const;
    std::shared_ptr<ScriptedMenu> scriptedMenu() const;
    // The tray icon's tooltip now; empty without a tray menu.
    std::string trayToolTip() const { return trayToolTip_ ? trayToolTip_() : std::string(); }

private:
    void add(WidgetKind kind, int32_t id, const WidgetInfo& info, std::shared_ptr<Command> command);
    void record(const std::string& call) const;

    WindowInfo info_;
    std::shared_ptr<ScriptedLog> log_;
    WindowScript script_;
    bool exists_ = false;
    bool visible_ = false;
    std::string caption_;
    TrayToolTip trayToolTip_;
};

// Desktop services that record what they are asked to show or open and
// answer from a script. Safe to call from any thread.
class ScriptedDesktop : public DesktopServices {
public:
    struct Message {
        std::string caption;
        std::string text;
        MessageKind kind;
        // What the box offers to copy; empty for a plain box.
        std::string copyablePath;
        bool operator==(const Message&) const = default;
    };

    void showMessage(const std::string& caption, const std::string& text,
                     MessageKind kind) override;
    void showPathMessage(const std::string& caption, const std::string& text, MessageKind kind,
                         const std::string& path) override;
    bool askYesNo(const std::string& caption, const std::string& text, MessageKind kind) override;
    bool openPath(const std::string& path) override;
    bool canShowFolders() override;
    bool openUrl(const std::string& url) override;
    std::string defaultMailClient() override;
    bool openMailLink(const std::string& link) override;
    bool promptCredentials(const std::string& message, const std::string& caption,
                           std::string& user, std::string& password, bool& remember) override;

    UpdateChoice askInstallUpdate(const std::string& caption, const std::string& text) override;
    std::unique_ptr<ProgressWindow> openProgressWindow(const std::string& caption,
                                                       const std::string& text) override;

    // What the progress windows were told, and the script of their Cancel.
    struct ProgressRecord {
        std::vector<std::string> texts;
        std::vector<int> percents;
        bool cancelDisabled = false;
        bool busy = false;
        bool closed = false;
    };
    // The next update offer's answer (RemindLater when nothing is queued).
    void queueUpdateChoice(UpdateChoice choice);
    std::vector<std::string> updateOffers() const;
    // Every window opened from now on reports Cancel once its bar reached
    // percent (-1: never).
    void setCancelAtPercent(int percent);
    std::vector<ProgressRecord> progressWindows() const;

    struct CredentialAnswer {
        std::string user;
        std::string password;
        bool remember = false;
    };
    // The next prompt's answer; none cancels it (also when nothing is queued).
    void queueCredentials(std::optional<CredentialAnswer> answer);
    // The caption of every credential prompt so far.
    std::vector<std::string> credentialPrompts() const;

    // The script: whether folders and links open.
    void setOpensSucceed(bool succeed);
    // Whether the desktop has a program that shows folders (true at first).
    void setShowsFolders(bool shows);
    // Opening a path or a link waits while opens are held, as xdg-open does
    // for a handler that stays open.
    void holdOpens(bool held);
    void setDefaultMailClient(std::string client);
    void queueAnswer(bool yes);

    std::vector<Message> messages() const;
    std::vector<std::string> openedPaths() const;
    std::vector<std::string> openedUrls() const;
    std::vector<std::string> mailLinks() const;
    // Waits until count messages plus mail links have arrived (the support
    // mail runs on a thread of its own); false after the time-out.
    bool waitForOutcomes(size_t count) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool opensSucceed_ = true;
    bool showsFolders_ = true;
    bool opensHeld_ = false;
    std::string mailClient_;
    std::deque<bool> answers_;
    std::deque<std::optional<CredentialAnswer>> credentialAnswers_;
    std::vector<std::string> credentialPrompts_;
    std::deque<UpdateChoice> updateChoices_;
    std::vector<std::string> updateOffers_;
    int cancelAtPercent_ = -1;
    std::vector<std::shared_ptr<ProgressRecord>> progressWindows_;
    std::vector<Message> messages_;
    std::vector<std::string> paths_;
    std::vector<std::string> urls_;
    std::vector<std::string> mailLinks_;
};
