#pragma once

#include <gtk/gtk.h>

namespace dialogs {

// Our logo, drawn rather than loaded, so the program needs no files beside
// it: a blue seal with a white "Q" whose tail is a pen stroke.
GtkWidget* newLogo(int size);

}  // namespace dialogs
