#include "dialogs/logo.h"

#include <cmath>

namespace dialogs {

namespace {

gboolean drawLogo(GtkWidget* widget, cairo_t* cr, gpointer) {
    const double size =
        std::min(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
    const double r = size / 2;
    cairo_arc(cr, r, r, r - 1, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.10, 0.33, 0.64);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, size * 0.09);
    cairo_arc(cr, r, r * 0.94, r * 0.50, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, r * 1.15, r * 1.20);
    cairo_line_to(cr, r * 1.55, r * 1.62);
    cairo_stroke(cr);
    return FALSE;
}

}  // namespace

GtkWidget* newLogo(int size) {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, size, size);
    gtk_widget_set_valign(area, GTK_ALIGN_START);
    g_signal_connect(area, "draw", G_CALLBACK(drawLogo), nullptr);
    return area;
}

}  // namespace dialogs
