#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "panel/widgets/host_controller.h"
#include "panel/widgets/menu_imp.h"
#include "panel/widgets/ui_description.h"
#include "panel/widgets/widget_imp.h"

// A window as the screens see it, whatever draws it: its title, size, tray
// menu and widgets grouped by tab page. A drawing back-end supplies the
// operating-system window and the widget factories.
class WindowImp {
public:
    // Tab index → the widgets of that tab page in the order they were
    // added; the group -1 (on no tab page) comes first.
    using WidgetMap = std::map<int16_t, std::vector<WidgetEntry>>;

    WindowImp(std::string titleKey, int32_t width, int32_t height);
    WindowImp(const WindowImp&) = delete;
    WindowImp& operator=(const WindowImp&) = delete;
    virtual ~WindowImp();

    // Creates the operating-system window; true when it exists.
    virtual bool create() = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void destroy() = 0;
    // The timer's refresh of the host's state (address link 2, status 3,
    // uptime 4, the tray's start/stop entry); starts a host that went away
    // again while fewer than 10 starts were made. Answers whether it runs.
    virtual bool updateServerStatus(const std::shared_ptr<HostController>& host);
    // Caption, tray menu and every widget take the current language.
    virtual void retranslate() = 0;
    virtual void addTabpanel(const TabpanelInfo& info) = 0;
    virtual void addCombobox(const ComboboxInfo& info) = 0;
    virtual void addLabel(const LabelInfo& info) = 0;
    virtual void addImage(const LabelInfo& info) = 0;
    virtual void addButton(const ButtonInfo& info) = 0;
    virtual void addSyslink(const ButtonInfo& info) = 0;
    virtual void addCheckbox(const ButtonInfo& info) = 0;
    // Creates the tray icon and its menu once; toolTip gives the icon's
    // tooltip, asked again when the language changes.
    using TrayToolTip = std::function<std::string()>;
    virtual void createTrayMenu(TrayToolTip toolTip) = 0;
    // Appends an entry to the tray menu; nothing without a menu.
    virtual void addMenuItem(const MenuItem& item);
    // Runs the command of the first widget (in map order) that carries id,
    // else the tray menu's entry; false when neither has it.
    virtual bool executeCommand(int32_t id);
    virtual bool isVisible() const = 0;
    // True when the stop button (widget 8) is disabled.
    virtual bool isStopButtonDisabled() const;

    // Appends the entry to the group of its widget's tab index.
    void addWidget(const WidgetEntry& entry);
    // The widget with id in the group of the lowest tab index that holds it;
    // std::logic_error "widget is not found: <id>" when none does.
    std::shared_ptr<WidgetImp> getWidget(int32_t id) const;
    // Hides every widget on a tab page, then shows those of tabIndex (-1:
    // none). A tab index without widgets throws std::out_of_range after the
    // hiding.
    void showTab(int32_t tabIndex);
    // Shows the widgets of tabIndex without hiding others; -1 does nothing
    // and answers -1.
    int32_t showTabWidgets(int32_t tabIndex);

    std::shared_ptr<MenuImp> menu() const { return menu_; }
    void setMenu(std::shared_ptr<MenuImp> menu) { menu_ = std::move(menu); }
    const WidgetMap& widgets() const { return widgets_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    const std::string& titleKey() const { return title_; }
    // The caption: the title's catalogue text with the product's name.
    std::string titleText() const;

private:
    std::string title_;
    int32_t width_;
    int32_t height_;
    std::shared_ptr<MenuImp> menu_;
    WidgetMap widgets_;
};

// The application's hold on its main window.
class Window {
public:
    // Creates the window; BasicException with the text of "QSCP-006019"
    // when it cannot be created.
    explicit Window(std::shared_ptr<WindowImp> imp);
    virtual ~Window() = default;

    void show() { imp_->show(); }
    void hide() { imp_->hide(); }
    void close() { imp_->destroy(); }
    void addTabpanel(const TabpanelInfo& info) { imp_->addTabpanel(info); }
    void addCombobox(const ComboboxInfo& info) { imp_->addCombobox(info); }
    void addLabel(const LabelInfo& info) { imp_->addLabel(info); }
    void addImage(const LabelInfo& info) { imp_->addImage(info); }
    void addButton(const ButtonInfo& info) { imp_->addButton(info); }
    void addSyslink(const ButtonInfo& info) { imp_->addSyslink(info); }
    void addCheckbox(const ButtonInfo& info) { imp_->addCheckbox(info); }
    void createTrayMenu(WindowImp::TrayToolTip toolTip) {
        imp_->createTrayMenu(std::move(toolTip));
    }
    void addMenuItem(const MenuItem& item) { imp_->addMenuItem(item); }

    const std::shared_ptr<WindowImp>& imp() const { return imp_; }

private:
    std::shared_ptr<WindowImp> imp_;
};
