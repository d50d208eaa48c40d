#include "dialogs/prompt_window.h"

#include <gcr/gcr.h>
#include <gtk/gtk.h>

#include <array>
#include <string>

#include "dialogs/logo.h"
#include "dialogs/program_channel.h"

namespace dialogs {

namespace {

constexpr gunichar kHiddenCharacter = 0x25CF;  // black circle
constexpr const char* kEyeHidden = "view-conceal-symbolic";
constexpr const char* kEyeShown = "view-reveal-symbolic";

class PromptWindow {
public:
    explicit PromptWindow(const Message& request) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), request.text(kPromptTitle).c_str());
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
        g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);

        GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_container_set_border_width(GTK_CONTAINER(outer), 16);
        gtk_container_add(GTK_CONTAINER(window_), outer);

        GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
        gtk_box_pack_start(GTK_BOX(outer), top, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(top), newLogo(48), FALSE, FALSE, 0);

        GtkWidget* grid = gtk_grid_new();
        gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
        gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
        gtk_box_pack_start(GTK_BOX(top), grid, TRUE, TRUE, 0);

        int row = 0;
        GtkWidget* header = leftLabel(request.text(kPromptHeader));
        gtk_grid_attach(GTK_GRID(grid), header, 0, row++, 2, 1);
        GtkWidget* name = leftLabel(request.text(kPromptName));
        gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_MIDDLE);
        gtk_grid_attach(GTK_GRID(grid), name, 0, row++, 2, 1);

        const int limit = std::atoi(request.text(kPromptFieldLimit).c_str());
        for (size_t field = 0; field < fields_.size(); ++field) {
            const std::string& label = request.text(kPromptLabel1 + field);
            if (label.empty()) {
                continue;
            }
            GtkWidget* entry = secretEntry(limit);
            fields_[field] = GTK_ENTRY(entry);
            gtk_grid_attach(GTK_GRID(grid), leftLabel(label), 0, row, 1, 1);
            gtk_grid_attach(GTK_GRID(grid), entry, 1, row++, 1, 1);
        }
        if (fields_[0] != nullptr) {
            // Typing into the first field takes the old error away.
            g_signal_connect(fields_[0], "changed", G_CALLBACK(onFirstFieldChanged), this);
        }

        error_ = gtk_label_new("");
        gtk_label_set_line_wrap(GTK_LABEL(error_), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(error_), 48);
        gtk_label_set_justify(GTK_LABEL(error_), GTK_JUSTIFY_CENTER);
        gtk_box_pack_start(GTK_BOX(outer), error_, FALSE, FALSE, 0);

        GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
        gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
        gtk_box_set_spacing(GTK_BOX(buttons), 8);
        gtk_box_pack_end(GTK_BOX(outer), buttons, FALSE, FALSE, 0);
        ok_ = gtk_button_new_with_label(request.text(kPromptOk).c_str());
        GtkWidget* cancel = gtk_button_new_with_label(request.text(kPromptCancel).c_str());
        gtk_container_add(GTK_CONTAINER(buttons), ok_);
        gtk_container_add(GTK_CONTAINER(buttons), cancel);
        gtk_widget_set_can_default(ok_, TRUE);
        gtk_window_set_default(GTK_WINDOW(window_), ok_);
        g_signal_connect(ok_, "clicked", G_CALLBACK(onOk), this);
        g_signal_connect(cancel, "clicked", G_CALLBACK(onCancel), this);

        gtk_widget_show_all(window_);
        focusFirstField();
        placeInFront(GTK_WINDOW(window_));
        watchLibrary([this](const Message& message) { onLibrary(message); },
                     [] { gtk_main_quit(); });
    }

private:
    static GtkWidget* leftLabel(const std::string& text) {
        GtkWidget* label = gtk_label_new(text.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        return label;
    }

    static GtkWidget* secretEntry(int limit) {
        GtkEntryBuffer* buffer = gcr_secure_entry_buffer_new();
        GtkWidget* entry = gtk_entry_new_with_buffer(buffer);
        g_object_unref(buffer);
        gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
        gtk_entry_set_invisible_char(GTK_ENTRY(entry), kHiddenCharacter);
        gtk_entry_set_max_length(GTK_ENTRY(entry), limit);
        gtk_entry_set_width_chars(GTK_ENTRY(entry), 24);
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_entry_set_icon_from_icon_name(GTK_ENTRY(entry), GTK_ENTRY_ICON_SECONDARY, kEyeHidden);
        g_signal_connect(entry, "icon-press", G_CALLBACK(onEyePressed), nullptr);
        g_signal_connect(entry, "icon-release", G_CALLBACK(onEyeReleased), nullptr);
        return entry;
    }

    static void onEyePressed(GtkEntry* entry, GtkEntryIconPosition, GdkEvent*, gpointer) {
        gtk_entry_set_visibility(entry, TRUE);
        gtk_entry_set_icon_from_icon_name(entry, GTK_ENTRY_ICON_SECONDARY, kEyeShown);
    }

    static void onEyeReleased(GtkEntry* entry, GtkEntryIconPosition, GdkEvent*, gpointer) {
        gtk_entry_set_visibility(entry, FALSE);
        gtk_entry_set_icon_from_icon_name(entry, GTK_ENTRY_ICON_SECONDARY, kEyeHidden);
    }

    void focusFirstField() {
        for (GtkEntry* entry : fields_) {
            if (entry != nullptr) {
                gtk_widget_grab_focus(GTK_WIDGET(entry));
                return;
            }
        }
    }

    void showError(const std::string& text) {
        gchar* escaped = g_markup_escape_text(text.c_str(), -1);
        const std::string markup = std::string("<span foreground=\"red\">") + escaped + "</span>";
        g_free(escaped);
        gtk_label_set_markup(GTK_LABEL(error_), markup.c_str());
    }

    void onLibrary(const Message& message) {
        if (message.verb == verb::kRejected) {
            if (message.text(1) == "1" && fields_[0] != nullptr) {
                gtk_entry_set_text(fields_[0], "");
                gtk_widget_grab_focus(GTK_WIDGET(fields_[0]));
            }
            showError(message.text(0));
            gtk_widget_set_sensitive(ok_, TRUE);
        } else if (message.verb == verb::kClose) {
            gtk_main_quit();
        }
    }

    void cancel() {
        if (!ended_) {
            ended_ = true;
            tell(verb::kCancel);
            gtk_main_quit();
        }
    }

    static void onOk(GtkButton*, gpointer self) {
        auto* window = static_cast<PromptWindow*>(self);
        if (!gtk_widget_get_sensitive(window->ok_) || window->ended_) {
            return;
        }
        gtk_widget_set_sensitive(window->ok_, FALSE);
        // Reserved, so that no copy of a secret is left behind in a buffer
        // the vector outgrew.
        std::vector<std::string> texts;
        texts.reserve(window->fields_.size());
        for (GtkEntry* entry : window->fields_) {
            texts.emplace_back(entry != nullptr ? gtk_entry_get_text(entry) : "");
        }
        // The Message wipes the copies when it ends.
        sendMessage(kChannelFd, Message(verb::kOk, std::move(texts)));
    }

    static void onCancel(GtkButton*, gpointer self) { static_cast<PromptWindow*>(self)->cancel(); }

    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<PromptWindow*>(self)->cancel();
        return TRUE;
    }

    static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer self) {
        if (event->keyval == GDK_KEY_Escape) {
            static_cast<PromptWindow*>(self)->cancel();
            return TRUE;
        }
        return FALSE;
    }

    static void onFirstFieldChanged(GtkEditable*, gpointer self) {
        gtk_label_set_text(GTK_LABEL(static_cast<PromptWindow*>(self)->error_), "");
    }

    GtkWidget* window_ = nullptr;
    GtkWidget* ok_ = nullptr;
    GtkWidget* error_ = nullptr;
    std::array<GtkEntry*, 3> fields_{};
    bool ended_ = false;
};

}  // namespace

void runPromptWindow(const Message& request) {
    PromptWindow window(request);
    gtk_main();
}

}  // namespace dialogs
