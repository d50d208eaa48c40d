/*
 * Asks for a new alias for the current key in a modal dialog and keeps asking until the rename
 * succeeds or the user gives up. The dialog is built, run and destroyed within one call, which
 * blocks its caller in a nested GTK loop and so belongs on the GUI thread. renameShownKey does the
 * renaming, and its result decides whether the dialog closes.
 */
#include <gtk/gtk.h>

#include "panel/screens/info_window_gtk.h"
#include "panel/widgets/gtk_bitmap.h"
#include "panel/widgets/gtk_x11_class.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/ui_description.h"

namespace {

constexpr const char* kDialogClass = "QS_RENAME_KEY";
// GTK counts this limit in characters, not bytes: 60 characters can take up to 240 bytes in UTF-8.
constexpr int kAliasLength = 60;
constexpr int kLogoSize = 128;

GtkWidget* leftLabel(const std::string& text) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    return label;
}

GtkWidget* logo() {
    // The picture is fitted into the square with its proportions kept, so a 256 by 128 file comes
    // out as 128 by 64. A file that cannot be loaded gives null, and an empty image takes its
    // place.
    const PixbufHandle picture(
        gdk_pixbuf_new_from_file_at_size(panelLogoPath().c_str(), kLogoSize, kLogoSize, nullptr));
    GtkWidget* image = picture ? gtk_image_new_from_pixbuf(picture.get()) : gtk_image_new();
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    return image;
}

}  // namespace

bool runRenameKeyDialog(GtkWindow* parent, SignerLibrary& library) {
    GtkWidget* dialog = gtk_dialog_new();
    GtkWindow* window = GTK_WINDOW(dialog);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(window, kDialogClass, kDialogClass);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(dialog, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                         // The X11 window exists only once the widget is realized, so its class
                         // cannot be set any earlier.
                         setX11WindowClass(widget, kDialogClass);
                     }),
                     nullptr);
    gtk_window_set_title(window, std::string(panel::kMessageBoxCaption).c_str());
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_resizable(window, FALSE);
    if (parent != nullptr) {
        gtk_window_set_transient_for(window, parent);
    }
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), translateText("QSCP-010010").c_str(),
                          GTK_RESPONSE_OK);
    gtk_dialog_add_button(GTK_DIALOG(dialog), translateText("QS-009002").c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    GtkWidget* fields = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(fields), 8);
    gtk_grid_set_column_spacing(GTK_GRID(fields), 8);
    gtk_grid_attach(GTK_GRID(fields), leftLabel(translateText("QSCP-010008")), 0, 0, 2, 1);
    gtk_grid_attach(GTK_GRID(fields), leftLabel(currentKeyAlias()), 0, 1, 2, 1);
    gtk_grid_attach(GTK_GRID(fields), leftLabel(translateText("QSCP-010009")), 0, 2, 1, 1);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(entry), kAliasLength);
    // Enter in the entry gives the default response, set to OK above.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 28);
    gtk_grid_attach(GTK_GRID(fields), entry, 1, 2, 1, 1);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(row), 12);
    gtk_box_pack_start(GTK_BOX(row), logo(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), fields, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row, TRUE, TRUE,
                       0);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(entry);

    bool renamed = false;
    // Cancel, Escape and the close box all end the loop with renamed still false. gtk_dialog_run
    // leaves the dialog in existence after a response, so the entry can be read and the dialog run
    // again.
    while (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) {
        // A refused name leaves the dialog open with the text as typed.
        if (renameShownKey(library, gtk_entry_get_text(GTK_ENTRY(entry)))) {
            renamed = true;
            break;
        }
    }
    // The entry owns the text it returned, so nothing may use that text from here on.
    gtk_widget_destroy(dialog);
    return renamed;
}
