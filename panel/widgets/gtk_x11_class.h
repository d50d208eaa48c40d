#pragma once

#include <gtk/gtk.h>

#include <string>

// Sets the X11 class and name hint of a realized top-level widget (GTK 3 may
// keep the program's own); nothing on another windowing system.
void setX11WindowClass(GtkWidget* widget, const std::string& className);
