/*
 * Writes one string into both halves of a window's X11 class hint; a widget without a GDK window
 * is left alone.
 */
#include "panel/widgets/gtk_x11_class.h"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>

void setX11WindowClass(GtkWidget* widget, const std::string& className) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) {
        return;
    }
    // XClassHint holds non-const char pointers, so they point into a local copy.
    std::string name = className;
    XClassHint hint{name.data(), name.data()};
    XSetClassHint(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &hint);
}
