#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel/widgets/command.h"
#include "panel/widgets/ui_description.h"

// The seven kinds of widget.
enum class WidgetKind {
    Label = 0,
    Image = 1,
    Button = 2,
    Syslink = 3,
    Checkbox = 4,
    Combobox = 5,
    Tabpanel = 6
};

// A widget as the screens see it, whatever draws it: its description from the
// UI description and the command it triggers. A widget's stored fields change
// on the GUI thread only.
class WidgetImp {
public:
    WidgetImp(WidgetInfo info, std::shared_ptr<Command> command)
        : command_(std::move(command)), info_(std::move(info)) {}
    WidgetImp(const WidgetImp&) = delete;
    WidgetImp& operator=(const WidgetImp&) = delete;
    virtual ~WidgetImp() = default;

    virtual WidgetKind kind() const = 0;
    virtual void show(bool visible) = 0;
    virtual void enable(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    // Stores a new display text and shows it.
    virtual void setText(const std::string& text) = 0;
    virtual std::string text() const = 0;
    // Takes the texts of the current language.
    virtual void retranslate() = 0;
    virtual void setToolTip(const std::string& text) = 0;

    // The attached command's number; 0 without a command.
    virtual int32_t commandId() const;
    // Runs the attached command; nothing without one.
    virtual void execute();

    int32_t tabIndex() const { return info_.tabIndex; }
    const WidgetInfo& info() const { return info_; }
    void storeText(const std::string& text);
    std::string displayText() const { return info_.text; }
    // A widget whose text is a message code takes the code's text anew.
    void refreshDisplayText();

private:
    std::shared_ptr<Command> command_;
    WidgetInfo info_;
};

// The entries of a combo box, whatever draws it: JSON items shown by the box's
// id, and the selection. Every operation may be called from any thread.
class ComboboxItems {
public:
    virtual ~ComboboxItems() = default;
    virtual nlohmann::json items() const = 0;
    // Keeps the selected index when it still exists, else selects the first
    // item (none for no items).
    virtual void setItems(const nlohmann::json& items) = 0;
    // -1 when nothing is selected.
    virtual int32_t selectedIndex() const = 0;
    virtual void select(int32_t index) = 0;
};

// One widget as a window keeps it.
struct WidgetEntry {
    int32_t id = 0;
    std::shared_ptr<WidgetImp> widget;
};

// The widget of the first entry with id; std::logic_error
// "widget is not found: <id>" otherwise.
std::shared_ptr<WidgetImp> findWidget(const std::vector<WidgetEntry>& entries, int32_t id);
[[noreturn]] void throwWidgetNotFound(int32_t id);
// The combo box of the first entry with id; the same error when there is
// none or it is no combo box.
ComboboxItems& findCombobox(const std::vector<WidgetEntry>& entries, int32_t id);
