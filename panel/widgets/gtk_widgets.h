#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel/widgets/widget_imp.h"

// The seven widget kinds as GTK 3 controls, placed at the UI description's
// positions in their window's GtkFixed. Every operation may be called from
// any thread: off the GUI thread it runs there and the caller waits.

// What a control reports to the window that holds it: a command of a
// button, link or check box, a user's choice in a combo box, a change of
// tab page.
class GtkWidgetEvents {
public:
    virtual ~GtkWidgetEvents() = default;
    virtual void onWidgetCommand(int32_t commandId) = 0;
    virtual void onSelectionChange(WidgetImp& combobox) = 0;
    virtual void onTabChanged() = 0;
};

class GtkPanelWidget : public WidgetImp {
public:
    // Takes a reference on control; the caller puts it into the window.
    GtkPanelWidget(WidgetKind kind, WidgetInfo info, std::shared_ptr<Command> command,
                   GtkWidget* control, GtkWidgetEvents* events = nullptr);
    ~GtkPanelWidget() override;

    WidgetKind kind() const override { return kind_; }
    void show(bool visible) override;
    void enable(bool enabled) override;
    bool isEnabled() const override;
    void setText(const std::string& text) override;
    std::string text() const override;
    void retranslate() override;
    // Only controls made with a tooltip (links with a target) show one.
    void setToolTip(const std::string& text) override;

    GtkWidget* handle() const { return control_; }
    void giveToolTip(const std::string& text);
    // Tells the window that the user triggered the attached command.
    void reportCommand();

protected:
    // Puts the display text into the control (GUI thread).
    virtual void applyText(const std::string& text);

    GtkWidget* control_;
    GtkWidgetEvents* events_;

private:
    WidgetKind kind_;
    bool hasToolTip_ = false;
};

class GtkSyslink : public GtkPanelWidget {
public:
    GtkSyslink(WidgetInfo info, std::shared_ptr<Command> command, GtkWidgetEvents& events);
    // Enabled: the text's "<a>" parts are links (the whole text when it has
    // none); disabled: plain text.
    void enable(bool enabled) override;
    void retranslate() override;

protected:
    void applyText(const std::string& text) override;
};

class GtkCheckbox : public GtkPanelWidget {
public:
    GtkCheckbox(WidgetInfo info, std::shared_ptr<Command> command, int32_t recordId,
                GtkWidgetEvents& events);
    bool isChecked() const;
    // Sets the mark without running the command.
    void setChecked(bool checked);

private:
    gulong toggledHandler_ = 0;
};

// Makes the entry texts of the crypto-type list (20); the element's text
// when unset.
using CryptoTypeNamer = std::function<std::string(const std::string&)>;
void setCryptoTypeNamer(CryptoTypeNamer namer);

// What the settings tab's check boxes and lists start with, kept above the
// widgets (the panel's switches, the host's configuration). The program names
// it at start-up; without it boxes start unchecked and lists at their first
// entry.
class StoredChoices {
public:
    virtual ~StoredChoices() = default;
    // The stored state of the check box with that record id.
    virtual bool isChecked(int32_t recordId) = 0;
    // The entry the list with that record id starts at; none for a list whose
    // start the settings do not decide.
    virtual std::optional<int32_t> initialIndex(int32_t recordId) = 0;
};
void setStoredChoices(std::shared_ptr<StoredChoices> choices);

class GtkCombobox : public GtkPanelWidget, public ComboboxItems {
public:
    GtkCombobox(WidgetInfo info, std::shared_ptr<Command> command, nlohmann::json items,
                int32_t recordId, GtkWidgetEvents& events);

    // Disabled whatever is asked while it has no entries.
    void enable(bool enabled) override;
    void retranslate() override;
    nlohmann::json items() const override;
    void setItems(const nlohmann::json& items) override;
    int32_t selectedIndex() const override;
    void select(int32_t index) override;

protected:
    void applyText(const std::string&) override {}

private:
    void refill();
    void fill();

    nlohmann::json items_;
    int32_t id_;
    gulong changedHandler_ = 0;
};

class GtkTabpanel : public GtkPanelWidget {
public:
    GtkTabpanel(WidgetInfo info, std::vector<std::string> tabs, GtkWidgetEvents& events);
    void retranslate() override;
    int32_t currentTab() const;

protected:
    void applyText(const std::string&) override {}

private:
    std::vector<std::string> tabs_;
};

// The other kinds: plain controls.
std::shared_ptr<GtkPanelWidget> makeGtkLabel(const WidgetInfo& info);
std::shared_ptr<GtkPanelWidget> makeGtkImage(const WidgetInfo& info, const std::string& picture);
std::shared_ptr<GtkPanelWidget> makeGtkButton(const WidgetInfo& info,
                                              std::shared_ptr<Command> command,
                                              GtkWidgetEvents& events);

// The link's text as Pango markup: "<a>" … "</a>" become links, the rest
// is escaped; without links, plain escaped text.
std::string linkMarkup(const std::string& text);
// "<a>" + text + "</a>" unless the text holds "<a>" (enabled), or the text
// without any "<a>" and "</a>" (disabled).
std::string linkText(const std::string& text, bool enabled);
// An entry of a combo box by the box's record id.
std::string comboboxEntryText(int32_t id, const nlohmann::json& element);
// The initial selection of a combo box by its record id.
int32_t initialComboboxIndex(int32_t id);
