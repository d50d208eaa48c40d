#include "panel/widgets/gtk_desktop.h"

#include <gtk/gtk.h>

#include "common/text_utils.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/panel_messages.h"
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

namespace {

// Overwrites what an entry holds before it goes: GTK's entry buffer zeroes
// the memory it releases, so deleting the text leaves no copy behind.
void wipeEntry(GtkWidget* entry) {
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(GTK_ENTRY(entry));
    gtk_entry_buffer_delete_text(buffer, 0, -1);
}

GtkWidget* credentialEntry(bool secret) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 32);
    if (secret) {
        gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
        gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
        gtk_entry_set_icon_from_icon_name(GTK_ENTRY(entry), GTK_ENTRY_ICON_PRIMARY,
                                          "dialog-password");
    }
    return entry;
}

}  // namespace

bool GtkDesktop::promptCredentials(const std::string& message, const std::string& caption,
                                   std::string& user, std::string& password, bool& remember) {
    return gui::call([&] {
        GtkWidget* dialog =
            gtk_dialog_new_with_buttons(caption.c_str(), nullptr, GTK_DIALOG_MODAL, "_Cancel",
                                        GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        gtk_widget_set_name(dialog, "quolt-credentials");

        GtkWidget* grid = gtk_grid_new();
        gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
        gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
        gtk_container_set_border_width(GTK_CONTAINER(grid), 10);
        GtkWidget* heading = gtk_label_new(message.c_str());
        gtk_label_set_xalign(GTK_LABEL(heading), 0);
        GtkWidget* userLabel = gtk_label_new(panelCatalog.text("QSCP-006123"));
        gtk_label_set_xalign(GTK_LABEL(userLabel), 0);
        GtkWidget* userEntry = credentialEntry(false);
        gtk_entry_set_text(GTK_ENTRY(userEntry), user.c_str());
        GtkWidget* passwordEntry = credentialEntry(true);
        GtkWidget* rememberBox = gtk_check_button_new_with_label(panelCatalog.text("QSCP-006124"));
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(rememberBox), remember);
        gtk_grid_attach(GTK_GRID(grid), heading, 0, 0, 2, 1);
        gtk_grid_attach(GTK_GRID(grid), userLabel, 0, 1, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), userEntry, 1, 1, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), passwordEntry, 1, 2, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), rememberBox, 1, 3, 1, 1);
        gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid);
        gtk_widget_show_all(dialog);
        gtk_widget_grab_focus(userEntry);

        const bool confirmed = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
        if (confirmed) {
            user = gtk_entry_get_text(GTK_ENTRY(userEntry));
            std::string typed = gtk_entry_get_text(GTK_ENTRY(passwordEntry));
            password.swap(typed);
            utils::wipe(typed);
            remember = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(rememberBox)) != FALSE;
        }
        wipeEntry(userEntry);
        wipeEntry(passwordEntry);
        gtk_widget_destroy(dialog);
        return confirmed;
    });
}
