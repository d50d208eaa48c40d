// Prints the text on the X display's clipboard (CLIPBOARD, not the primary
// selection), as a user's Ctrl+V would paste it; nothing when it holds none.
// The desktop tests read with it what the panel's "Copy path" put there.

#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (text == nullptr) {
        return 1;
    }
    std::fputs(text, stdout);
    g_free(text);
    return 0;
}
