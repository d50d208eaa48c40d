#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <string>

#include "panel/widgets/gtk_widgets.h"
#include "panel/widgets/window_imp.h"

// The folder of the panel's pictures (icon and logo): the program's own.
std::string panelPictureFolder();
inline constexpr const char* kPanelIconName = "panel-icon";
std::string panelIconPath();
std::string panelLogoPath();

// A top-level panel window in GTK 3: a fixed-size window of the description's
// size, centred, whose X11 window class is the description's class name, with
// its widgets at their positions in a GtkFixed and a refresh timer that ticks
// only while the window is visible. The screens derive from it and react to
// the events (the close box, a tick, a command, a choice, a tab change).
class GtkWindowImp : public WindowImp, public GtkWidgetEvents {
public:
    // Registers the class name; BasicException with the text of
    // "QSCP-006009" while a window of that class is registered.
    explicit GtkWindowImp(const WindowInfo& info, GtkWindow* owner = nullptr);
    ~GtkWindowImp() override;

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

    void unregisterClass();

    GtkWidget* handle() const { return window_; }
    const WindowInfo& info() const { return info_; }

    // Events, on the GUI thread. By default a command runs through
    // executeCommand, the close box destroys the window, and nothing else
    // happens.
    void onWidgetCommand(int32_t commandId) override;
    void onSelectionChange(WidgetImp&) override {}
    void onTabChanged() override {}
    virtual void onClose();
    virtual void onDestroyed() {}
    virtual void onShown() {}
    virtual void onTimer() {}

protected:
    // The area the widgets are placed in; null before create.
    GtkWidget* fixedArea() const { return fixed_; }
    // From now on the window takes the size its widgets need, with the
    // margin they keep from its left and top edges on the right and at the
    // bottom too, rather than the described size.
    void sizeToWidgets();

private:
    void put(const std::shared_ptr<GtkPanelWidget>& widget, const WidgetInfo& info, int32_t id);
    void setWindowClass(GtkWidget* widget);

    WindowInfo info_;
    GtkWindow* owner_;
    GtkWidget* window_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    // The smallest distance of a widget from the window's left and top
    // edges: a window sized to its widgets keeps the same margin on its
    // right and bottom.
    int marginX_ = -1;
    int marginY_ = -1;
    bool sizedToWidgets_ = false;
    guint timer_ = 0;
};

// Process-wide register of the panel's window classes.
namespace windowclass {
bool add(const std::string& name);
void remove(const std::string& name);
}  // namespace windowclass
