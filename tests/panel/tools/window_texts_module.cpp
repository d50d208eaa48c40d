// A GTK module for the desktop tests (GTK_MODULES=<this file>): each time a
// top-level window of the program is shown, it appends one line to the file
// that QUOLT_WINDOW_TEXTS names: the X window id, the title and the texts of
// the window's labels, separated by " | ", line breaks as "\n". X offers no
// way to read what a message box says; the tests read it here. A window
// shown by any thread but the program's first ends its line with
// "(shown off the main thread)": GTK belongs to that one thread. A test that
// needs what a window says later (a list filled after it was shown) creates
// the file "<that file>.request"; the module then appends the same line for
// every visible window and removes the request.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void collectLabels(GtkWidget* widget, gpointer texts) {
    auto* collected = static_cast<std::string*>(texts);
    if (GTK_IS_COMBO_BOX_TEXT(widget)) {
        if (gchar* text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(widget))) {
            if (*text != '\0') {
                *collected += " | ";
                *collected += text;
            }
            g_free(text);
        }
    }
    if (GTK_IS_LABEL(widget)) {
        const char* text = gtk_label_get_text(GTK_LABEL(widget));
        if (text != nullptr && *text != '\0') {
            *collected += " | ";
            *collected += text;
        }
    }
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), collectLabels, texts);
    }
}

std::string oneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
        line += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return line;
}

void recordWindow(const char* file, GtkWidget* window) {
    GdkWindow* shown = gtk_widget_get_window(window);
    const char* title = gtk_window_get_title(GTK_WINDOW(window));
    std::string line =
        std::to_string(shown != nullptr && GDK_IS_X11_WINDOW(shown) ? gdk_x11_window_get_xid(shown)
                                                                    : 0) +
        " | " + (title != nullptr ? title : "");
    gtk_container_forall(GTK_CONTAINER(window), collectLabels, &line);
    if (syscall(SYS_gettid) != getpid()) {
        line += " | (shown off the main thread)";
    }
    if (FILE* out = std::fopen(file, "a")) {
        std::fprintf(out, "%s\n", oneLine(line).c_str());
        std::fclose(out);
    }
}

gboolean recordShownWindow(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    const char* file = std::getenv("QUOLT_WINDOW_TEXTS");
    if (count == 0 || file == nullptr) {
        return TRUE;
    }
    GObject* instance = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (GTK_IS_WINDOW(instance) && gtk_widget_is_toplevel(GTK_WIDGET(instance))) {
        recordWindow(file, GTK_WIDGET(instance));
    }
    return TRUE;
}

gboolean answerRequest(gpointer) {
    const char* file = std::getenv("QUOLT_WINDOW_TEXTS");
    if (file == nullptr) {
        return G_SOURCE_REMOVE;
    }
    const std::string request = std::string(file) + ".request";
    if (::access(request.c_str(), F_OK) != 0) {
        return G_SOURCE_CONTINUE;
    }
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        GtkWidget* window = GTK_WIDGET(item->data);
        if (gtk_widget_get_mapped(window)) {
            recordWindow(file, window);
        }
    }
    g_list_free(windows);
    std::remove(request.c_str());
    return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
    // The signal exists once the class does; the reference stays.
    g_type_class_ref(GTK_TYPE_WINDOW);
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, recordShownWindow,
                               nullptr, nullptr);
    g_timeout_add(200, answerRequest, nullptr);
}
