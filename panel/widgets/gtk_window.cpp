/*
 * Makes one top-level GTK window of the panel and fills it with controls at fixed positions. The
 * constructor only reserves the class name; create() makes the window and the GtkFixed, and must
 * come before any control is added. Each add method builds a control with this window as its event
 * receiver, where it reports events, and passes it to put(), which places and records it. Commands
 * from controls and tray menu meet in onWidgetCommand(). The timer, the close button and
 * destruction reach the object through GTK callbacks, so the destructor cuts these first.
 */
#include "panel/widgets/gtk_window.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/basic_exception.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/gtk_tray_menu.h"
#include "panel/widgets/gtk_x11_class.h"
#include "panel/widgets/panel_messages.h"
#include "panel/widgets/server_texts.h"

namespace windowclass {
namespace {
// Guards the set of class names reserved within this process, which may be asked from different
// threads.
std::mutex mutex;
std::set<std::string> names;
}  // namespace

// False means that the name is already taken; the set is then unchanged.
bool add(const std::string& name) {
    std::lock_guard lock(mutex);
    return names.insert(name).second;
}

void remove(const std::string& name) {
    std::lock_guard lock(mutex);
    names.erase(name);
}

}  // namespace windowclass

namespace {

// The panel's controls are laid out for a small dialog font; the desktop's
// larger one would run over the description's sizes.
void useDialogFont(GtkWidget* window) {
    // The static's initialiser runs once, at the first window, and the provider then serves the
    // whole screen for the rest of the program. Its rule reaches only windows that carry the style
    // class added below.
    static GtkCssProvider* const css = [] {
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, ".quolt-panel { font-size: 11px; }", -1, nullptr);
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                                  GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        return provider;
    }();
    (void)css;
    gtk_style_context_add_class(gtk_widget_get_style_context(window), "quolt-panel");
}

}  // namespace

std::string panelPictureFolder() {
    std::error_code error;
    // The link names the running executable, so the pictures are found beside the program whatever
    // the working directory is. If it cannot be read, the error code is set instead of an
    // exception and the working directory is used.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : program.parent_path().string();
}

std::string panelIconPath() {
    return panelPictureFolder() + "/" + kPanelIconName + ".png";
}

std::string panelLogoPath() {
    return panelPictureFolder() + "/panel-logo.png";
}

// No GTK window exists yet after this. A second window with the same class name is refused with an
// exception until unregisterClass() gives the name back; the destructor does not do that. The
// owner is used in create() and must live until then.
GtkWindowImp::GtkWindowImp(const WindowInfo& info, GtkWindow* owner)
    : WindowImp(info.title, info.width, info.height), info_(info), owner_(owner) {
    if (!windowclass::add(info_.className)) {
        throw BasicException(0, panelCatalog.textString("QSCP-006009"));
    }
}

GtkWindowImp::~GtkWindowImp() {
    // The timer's callback uses this object, so it goes first. A timer already stopped by the
    // "destroy" handler has left 0 here and is not removed twice.
    if (timer_ != 0) {
        g_source_remove(timer_);
    }
    if (window_ != nullptr) {
        // Disconnecting before destroying keeps the "destroy" handler from calling onDestroyed()
        // on an object that is already being taken apart.
        g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                             this);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }
}

// Called from "realize", the first moment at which the widget has a window of the display server
// to carry the class.
void GtkWindowImp::setWindowClass(GtkWidget* widget) {
    setX11WindowClass(widget, info_.className);
}

void GtkWindowImp::unregisterClass() {
    windowclass::remove(info_.className);
}

bool GtkWindowImp::create() {
    return gui::call([&] {
        // Later calls change nothing and also answer true. The pointer is kept after destroy(), so
        // a destroyed window is not made again.
        if (window_ != nullptr) {
            return true;
        }
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // GTK holds its own reference on a top-level window and drops it on destruction. This
        // additional one keeps window_ a valid pointer until the destructor.
        g_object_ref_sink(window_);
        GtkWindow* window = GTK_WINDOW(window_);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        // The class is what the panel's second start and the signing
        // library's confirmation window look for.
        gtk_window_set_wmclass(window, info_.className.c_str(), info_.className.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                             static_cast<GtkWindowImp*>(self)->setWindowClass(widget);
                         }),
                         this);
        gtk_window_set_title(window, titleText().c_str());
        // A window that cannot be resized takes its size from the size requests, so the request
        // below is a minimum that larger contents can still stretch.
        gtk_window_set_resizable(window, FALSE);
        useDialogFont(window_);
        gtk_widget_set_size_request(window_, width(), height());
        gtk_window_set_default_size(window, width(), height());
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
        if (owner_ != nullptr) {
            gtk_window_set_transient_for(window, owner_);
        }
        // No error is asked for, so a missing picture only means a window without its own icon.
        gtk_window_set_icon_from_file(window, panelIconPath().c_str(), nullptr);
        fixed_ = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(window_), fixed_);
        gtk_widget_show(fixed_);
        // TRUE stops GTK from destroying the window by itself, so what happens on closing is left
        // entirely to onClose().
        g_signal_connect(window_, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<GtkWindowImp*>(self)->onClose();
                             return TRUE;
                         }),
                         this);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             auto* imp = static_cast<GtkWindowImp*>(self);
                             // The timer ends before onDestroyed() runs, and the cleared id tells
                             // the destructor that there is nothing left to remove.
                             if (imp->timer_ != 0) {
                                 g_source_remove(imp->timer_);
                                 imp->timer_ = 0;
                             }
                             imp->onDestroyed();
                         }),
                         this);
        g_signal_connect(window_, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             static_cast<GtkWindowImp*>(self)->onShown();
                         }),
                         this);
        // The interval is in milliseconds; zero or a negative value means no timer at all. The
        // timer keeps running while the window is hidden and merely skips the work, so refreshing
        // resumes by itself once the window is shown.
        if (info_.updateTime > 0) {
            timer_ = g_timeout_add(
                static_cast<guint>(info_.updateTime),
                +[](gpointer self) -> gboolean {
                    auto* imp = static_cast<GtkWindowImp*>(self);
                    // A hidden window is not refreshed.
                    if (imp->isVisible()) {
                        imp->onTimer();
                    }
                    return G_SOURCE_CONTINUE;
                },
                this);
        }
        return true;
    });
}

void GtkWindowImp::show() {
    gui::call([&] {
        // A call made while GTK is taking the window down, for instance from onDestroyed(), does
        // nothing. For a window already open, presenting it brings it to the front.
        if (window_ != nullptr && !gtk_widget_in_destruction(window_)) {
            gtk_widget_show(window_);
            gtk_window_present(GTK_WINDOW(window_));
        }
    });
}

void GtkWindowImp::hide() {
    gui::call([&] {
        if (window_ != nullptr) {
            gtk_widget_hide(window_);
        }
    });
}

void GtkWindowImp::destroy() {
    gui::call([&] {
        if (window_ != nullptr && !gtk_widget_in_destruction(window_)) {
            gtk_widget_destroy(window_);
        }
    });
}

void GtkWindowImp::sizeToWidgets() {
    gui::call([&] {
        sizedToWidgets_ = true;
        if (window_ != nullptr) {
            // -1 withdraws the fixed size, so the window shrinks to the area its controls cover.
            // The margins repeat the left and top gaps on the other sides: with the leftmost
            // control at 12 and the widest reaching 300, the window becomes 312 wide.
            gtk_widget_set_size_request(window_, -1, -1);
            gtk_window_set_default_size(GTK_WINDOW(window_), -1, -1);
            gtk_widget_set_margin_end(fixed_, std::max(marginX_, 0));
            gtk_widget_set_margin_bottom(fixed_, std::max(marginY_, 0));
        }
    });
}

bool GtkWindowImp::isVisible() const {
    return gui::call([&] { return window_ != nullptr && gtk_widget_get_visible(window_); });
}

void GtkWindowImp::retranslate() {
    gui::call([&] {
        if (window_ != nullptr) {
            gtk_window_set_title(GTK_WINDOW(window_), titleText().c_str());
        }
        if (menu()) {
            menu()->retranslate();
        }
        // Goes through the controls of every tab, not just the visible one, so switching tabs
        // later shows no text in the old language.
        for (const auto& [tab, entries] : widgets()) {
            for (const WidgetEntry& entry : entries) {
                entry.widget->retranslate();
            }
        }
    });
}

void GtkWindowImp::put(const std::shared_ptr<GtkPanelWidget>& widget, const WidgetInfo& info,
                       int32_t id) {
    // The fixed container comes from create(), so a control cannot be put before that call has
    // been made.
    gtk_fixed_put(GTK_FIXED(fixed_), widget->handle(), info.x, info.y);
    // A negative margin means that no control has been placed yet. After that the smallest
    // position wins: controls at 20, 12 and 40 leave 12, and a position below zero counts as 0.
    if (marginX_ < 0 || info.x < marginX_) {
        marginX_ = std::max(info.x, 0);
    }
    if (marginY_ < 0 || info.y < marginY_) {
        marginY_ = std::max(info.y, 0);
    }
    // sizeToWidgets() may come before or after the controls; once it has been called, each new
    // control brings the margins up to date.
    if (sizedToWidgets_) {
        gtk_widget_set_margin_end(fixed_, marginX_);
        gtk_widget_set_margin_bottom(fixed_, marginY_);
    }
    addWidget(WidgetEntry{id, widget});
}

void GtkWindowImp::addTabpanel(const TabpanelInfo& info) {
    gui::call([&] {
        put(std::make_shared<GtkTabpanel>(info.info, info.tabs, *this), info.info, info.id);
    });
}

void GtkWindowImp::addCombobox(const ComboboxInfo& info) {
    gui::call([&] {
        // The id is used twice: the box picks its entry texts and starting entry by it, and put()
        // records the control under it.
        put(std::make_shared<GtkCombobox>(info.info, info.command, info.values, info.id, *this),
            info.info, info.id);
    });
}

void GtkWindowImp::addLabel(const LabelInfo& info) {
    gui::call([&] { put(makeGtkLabel(info.info), info.info, info.id); });
}

void GtkWindowImp::addImage(const LabelInfo& info) {
    // The picture is the panel's logo whatever the description says; only the place and the size
    // come from it.
    gui::call([&] { put(makeGtkImage(info.info, panelLogoPath()), info.info, info.id); });
}

void GtkWindowImp::addButton(const ButtonInfo& info) {
    gui::call([&] { put(makeGtkButton(info.info, info.command, *this), info.info, info.id); });
}

void GtkWindowImp::addSyslink(const ButtonInfo& info) {
    gui::call([&] {
        auto link = std::make_shared<GtkSyslink>(info.info, info.command, *this);
        // The target depends on the link's command. Only a link with a target is given a tooltip,
        // and this first one also opens it to later setToolTip() calls.
        const std::string target = linkTargetText(link->commandId());
        if (!target.empty()) {
            link->giveToolTip(target);
        }
        put(link, info.info, info.id);
    });
}

void GtkWindowImp::addCheckbox(const ButtonInfo& info) {
    gui::call([&] {
        put(std::make_shared<GtkCheckbox>(info.info, info.command, info.id, *this), info.info,
            info.id);
    });
}

void GtkWindowImp::createTrayMenu(TrayToolTip toolTip) {
    gui::call([&] {
        // Only the first call makes a menu; a later one leaves the existing menu and its tooltip
        // source in place. An entry chosen there takes the same way as a control's command.
        if (!menu()) {
            setMenu(std::make_shared<IndicatorMenu>([this](int32_t id) { onWidgetCommand(id); },
                                                    std::move(toolTip)));
        }
    });
}

// Buttons, links, check boxes and tray entries all arrive here, on the GUI thread, so a command
// behaves the same whichever of them started it.
void GtkWindowImp::onWidgetCommand(int32_t commandId) {
    executeCommand(commandId);
}

// Closing destroys the window, which stops the timer and calls onDestroyed() through the "destroy"
// signal; this object itself lives on.
void GtkWindowImp::onClose() {
    destroy();
}
