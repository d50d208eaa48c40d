/*
 * Holds the drawing-independent part of a widget, namely its command and its stored text, together
 * with the lookup of widgets by id in a window's entries.
 */
#include "panel/widgets/widget_imp.h"

#include <stdexcept>

#include "panel/widgets/gui_thread.h"

int32_t WidgetImp::commandId() const {
    return command_ ? command_->id() : 0;
}

void WidgetImp::execute() {
    if (command_) {
        command_->execute();
    }
}

void WidgetImp::storeText(const std::string& text) {
    gui::requireGuiThread("WidgetImp::storeText");
    // The text key is kept, so on a widget with a message code the next refreshDisplayText
    // replaces this text.
    info_.text = text;
}

void WidgetImp::refreshDisplayText() {
    gui::requireGuiThread("WidgetImp::refreshDisplayText");
    if (!info_.textKey.empty()) {
        info_.text = translateText(info_.textKey);
    }
}

void throwWidgetNotFound(int32_t id) {
    throw std::logic_error("widget is not found: " + std::to_string(id));
}

std::shared_ptr<WidgetImp> findWidget(const std::vector<WidgetEntry>& entries, int32_t id) {
    for (const WidgetEntry& entry : entries) {
        if (entry.id == id) {
            return entry.widget;
        }
    }
    throwWidgetNotFound(id);
}

ComboboxItems& findCombobox(const std::vector<WidgetEntry>& entries, int32_t id) {
    // A cross-cast, as ComboboxItems is no base of WidgetImp. The returned reference stays valid
    // only while an entry or another owner keeps the widget alive.
    auto* box = dynamic_cast<ComboboxItems*>(findWidget(entries, id).get());
    if (box == nullptr) {
        throwWidgetNotFound(id);
    }
    return *box;
}
