#include "dialogs/program_channel.h"

#include <glib-unix.h>

#include <algorithm>
#include <memory>

namespace dialogs {

namespace {

struct Watch {
    std::function<void(const Message&)> onMessage;
    std::function<void()> onGone;
    bool gone = false;
};

gboolean onChannelReady(gint fd, GIOCondition, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    try {
        while (auto message = receiveMessage(fd, 0)) {
            watch->onMessage(*message);
        }
        return G_SOURCE_CONTINUE;
    } catch (const PeerGone&) {
        if (!watch->gone) {
            watch->gone = true;
            watch->onGone();
        }
        return G_SOURCE_REMOVE;
    }
}

// The work area of the monitor that shows the widget (the first monitor
// before it is shown); false when the display names none.
bool workAreaOf(GtkWidget* widget, GdkRectangle& area) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkWindow* shown = gtk_widget_get_window(widget);
    GdkMonitor* monitor = shown != nullptr ? gdk_display_get_monitor_at_window(display, shown)
                                           : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) {
        return false;
    }
    gdk_monitor_get_workarea(monitor, &area);
    return area.width > 0 && area.height > 0;
}

// GTK's choosers size themselves by their content and the sizes they
// remember, which can exceed a small screen and push their buttons off it:
// a window never grows past its monitor's work area.
void keepInsideWorkArea(GtkWidget* widget, GdkRectangle* allocation, gpointer) {
    GdkRectangle area{};
    if (!workAreaOf(widget, area)) {
        return;
    }
    if (allocation->width > area.width || allocation->height > area.height) {
        gtk_window_resize(GTK_WINDOW(widget), std::min(allocation->width, area.width),
                          std::min(allocation->height, area.height));
        gtk_window_move(GTK_WINDOW(widget), area.x, area.y);
    }
}

}  // namespace

void tell(const std::string& verbText, std::vector<std::string> texts) {
    sendMessage(kChannelFd, Message(verbText, std::move(texts)));
}

void watchLibrary(std::function<void(const Message&)> onMessage, std::function<void()> onGone) {
    // Freed by GLib with its source, also when the source ends itself once
    // the library is gone.
    auto* watch = new Watch{std::move(onMessage), std::move(onGone)};
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, kChannelFd,
                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onChannelReady,
                       watch, [](gpointer data) { delete static_cast<Watch*>(data); });
}

void placeInFront(GtkWindow* window) {
    g_signal_connect(window, "size-allocate", G_CALLBACK(keepInsideWorkArea), nullptr);
    GdkRectangle size{};
    gtk_window_get_size(window, &size.width, &size.height);
    keepInsideWorkArea(GTK_WIDGET(window), &size, nullptr);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ALWAYS);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_present(window);
}

}  // namespace dialogs
