#include "panel/widgets/gtk_desktop.h"

#include <gtk/gtk.h>

#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/xdg_shell.h"

namespace {

GtkMessageType messageType(MessageKind kind) {
    switch (kind) {
        case MessageKind::Error:
            return GTK_MESSAGE_ERROR;
        case MessageKind::Warning:
            return GTK_MESSAGE_WARNING;
        case MessageKind::Information:
            break;
    }
    return GTK_MESSAGE_INFO;
}

int runBox(const std::string& caption, const std::string& text, MessageKind kind,
           GtkButtonsType buttons) {
    return gui::call([&] {
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, messageType(kind),
                                                buttons, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
        gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
        const int answer = gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        return answer;
    });
}

}  // namespace

void GtkDesktop::showMessage(const std::string& caption, const std::string& text,
                             MessageKind kind) {
    runBox(caption, text, kind, GTK_BUTTONS_OK);
}

bool GtkDesktop::askYesNo(const std::string& caption, const std::string& text, MessageKind kind) {
    return runBox(caption, text, kind, GTK_BUTTONS_YES_NO) == GTK_RESPONSE_YES;
}

bool GtkDesktop::openPath(const std::string& path) {
    return xdg::open(path);
}

bool GtkDesktop::openUrl(const std::string& url) {
    return xdg::open(url);
}

std::string GtkDesktop::defaultMailClient() {
    return xdg::defaultMailClient();
}

bool GtkDesktop::openMailLink(const std::string& link) {
    return xdg::email(link);
}
