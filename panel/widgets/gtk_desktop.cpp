#include "panel/widgets/gtk_desktop.h"

#include <gtk/gtk.h>

#include <atomic>
#include <memory>

#include "common/message_catalog.h"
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

// The response of the box's "Copy path" button.
constexpr int kCopyPath = 1;

int runBox(const std::string& caption, const std::string& text, MessageKind kind,
           GtkButtonsType buttons, const std::string& copyablePath = {}) {
    return gui::call([&] {
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, messageType(kind),
                                                buttons, "%s", text.c_str());
        if (!copyablePath.empty()) {
            gtk_dialog_add_button(GTK_DIALOG(box), panelCatalog.text("QSCP-006031"), kCopyPath);
            gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        }
        gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
        gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
        const int answer = gtk_dialog_run(GTK_DIALOG(box));
        if (answer == kCopyPath) {
            // The panel keeps running, so the clipboard keeps the path after
            // the box is gone.
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), copyablePath.c_str(),
                                   -1);
        }
        gtk_widget_destroy(box);
        return answer;
    });
}

}  // namespace

void GtkDesktop::showMessage(const std::string& caption, const std::string& text,
                             MessageKind kind) {
    runBox(caption, text, kind, GTK_BUTTONS_OK);
}

void GtkDesktop::showPathMessage(const std::string& caption, const std::string& text,
                                 MessageKind kind, const std::string& path) {
    runBox(caption, text, kind, GTK_BUTTONS_OK, path);
}

bool GtkDesktop::askYesNo(const std::string& caption, const std::string& text, MessageKind kind) {
    return runBox(caption, text, kind, GTK_BUTTONS_YES_NO) == GTK_RESPONSE_YES;
}

bool GtkDesktop::openPath(const std::string& path) {
    return xdg::openFolder(path);
}

bool GtkDesktop::canShowFolders() {
    return xdg::canShowFolders();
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
        // The buttons speak the panel's language like the rest of the window;
        // GTK leaves labels it is given as they are.
        GtkWidget* dialog = gtk_dialog_new_with_buttons(
            caption.c_str(), nullptr, GTK_DIALOG_MODAL, libraryMessages.text("QS-009002"),
            GTK_RESPONSE_CANCEL, libraryMessages.text("QS-009001"), GTK_RESPONSE_OK, nullptr);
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
        GtkWidget* passwordLabel = gtk_label_new(libraryMessages.text("QS-009009"));
        gtk_label_set_xalign(GTK_LABEL(passwordLabel), 0);
        GtkWidget* passwordEntry = credentialEntry(true);
        GtkWidget* rememberBox = gtk_check_button_new_with_label(panelCatalog.text("QSCP-006124"));
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(rememberBox), remember);
        gtk_grid_attach(GTK_GRID(grid), heading, 0, 0, 2, 1);
        gtk_grid_attach(GTK_GRID(grid), userLabel, 0, 1, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), userEntry, 1, 1, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), passwordLabel, 0, 2, 1, 1);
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

namespace {

enum UpdateResponse { kInstallNow = 1, kRemindLater = 2, kDontAsk = 1001 };

// The window's widgets live on the GUI thread; the transfer's thread only
// queues work there and reads the flags.
constexpr guint kPulseMs = 100;

struct ProgressState {
    GtkWidget* window = nullptr;
    GtkWidget* label = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* cancel = nullptr;
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> cancelAllowed{true};
    bool closed = false;  // GUI thread only
};

// Runs work on the GUI thread later, without waiting for it.
void post(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void destroyProgress(const std::shared_ptr<ProgressState>& state) {
    if (!state->closed) {
        state->closed = true;
        gtk_widget_destroy(state->window);
    }
}

class GtkProgressWindow : public ProgressWindow {
public:
    explicit GtkProgressWindow(std::shared_ptr<ProgressState> state) : state_(std::move(state)) {}
    ~GtkProgressWindow() override { close(); }

    void setText(const std::string& text) override {
        post([state = state_, text] {
            if (!state->closed) {
                gtk_label_set_text(GTK_LABEL(state->label), text.c_str());
            }
        });
    }
    void setPercent(int percent) override {
        post([state = state_, percent] {
            if (!state->closed) {
                gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(state->bar), percent / 100.0);
            }
        });
    }
    void disableCancel() override {
        state_->cancelAllowed = false;
        post([state = state_] {
            if (!state->closed) {
                gtk_widget_set_sensitive(state->cancel, FALSE);
            }
        });
    }
    void showBusy() override {
        post([state = state_] {
            // The timer holds the state until the window is gone.
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, kPulseMs,
                [](gpointer data) -> gboolean {
                    const auto& shared = *static_cast<std::shared_ptr<ProgressState>*>(data);
                    if (shared->closed) {
                        return G_SOURCE_REMOVE;
                    }
                    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(shared->bar));
                    return G_SOURCE_CONTINUE;
                },
                new std::shared_ptr<ProgressState>(state),
                [](gpointer data) { delete static_cast<std::shared_ptr<ProgressState>*>(data); });
        });
    }
    bool cancelRequested() const override { return state_->cancelRequested.load(); }
    void close() override {
        post([state = state_] { destroyProgress(state); });
    }

private:
    std::shared_ptr<ProgressState> state_;
};

}  // namespace

UpdateChoice GtkDesktop::askInstallUpdate(const std::string& caption, const std::string& text) {
    const int answer = gui::call([&] {
        GtkWidget* dialog = gtk_dialog_new_with_buttons(
            caption.c_str(), nullptr, GTK_DIALOG_MODAL, panelCatalog.text("QSCP-004008"),
            kInstallNow, panelCatalog.text("QSCP-004009"), kRemindLater,
            panelCatalog.text("QSCP-004010"), kDontAsk, nullptr);
        gtk_widget_set_name(dialog, "quolt-update-offer");
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), kInstallNow);
        GtkWidget* label = gtk_label_new(text.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_widget_set_margin_start(label, 12);
        gtk_widget_set_margin_end(label, 12);
        gtk_widget_set_margin_top(label, 12);
        gtk_widget_set_margin_bottom(label, 12);
        gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), label);
        gtk_widget_show_all(dialog);
        const int response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return response;
    });
    if (answer == kInstallNow) {
        return UpdateChoice::InstallNow;
    }
    return answer == kDontAsk ? UpdateChoice::DontAskAgain : UpdateChoice::RemindLater;
}

std::unique_ptr<ProgressWindow> GtkDesktop::openProgressWindow(const std::string& caption,
                                                               const std::string& text) {
    auto state = std::make_shared<ProgressState>();
    gui::call([&] {
        state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_set_name(state->window, "quolt-progress");
        gtk_window_set_title(GTK_WINDOW(state->window), caption.c_str());
        gtk_window_set_resizable(GTK_WINDOW(state->window), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(state->window), TRUE);
        gtk_window_set_position(GTK_WINDOW(state->window), GTK_WIN_POS_CENTER);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_container_set_border_width(GTK_CONTAINER(box), 12);
        state->label = gtk_label_new(text.c_str());
        gtk_label_set_xalign(GTK_LABEL(state->label), 0);
        state->bar = gtk_progress_bar_new();
        gtk_widget_set_size_request(state->bar, 340, -1);
        state->cancel = gtk_button_new_with_label(libraryMessages.text("QS-009002"));
        gtk_widget_set_halign(state->cancel, GTK_ALIGN_END);
        gtk_box_pack_start(GTK_BOX(box), state->label, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), state->bar, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), state->cancel, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(state->window), box);
        auto* keep = new std::shared_ptr<ProgressState>(state);
        g_signal_connect_data(
            state->cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                const auto& shared = *static_cast<std::shared_ptr<ProgressState>*>(data);
                shared->cancelRequested = true;
                destroyProgress(shared);
            }),
            keep,
            [](gpointer data, GClosure*) {
                delete static_cast<std::shared_ptr<ProgressState>*>(data);
            },
            GConnectFlags(0));
        g_signal_connect(state->window, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             const auto& shared =
                                 *static_cast<std::shared_ptr<ProgressState>*>(data);
                             if (shared->cancelAllowed) {
                                 shared->cancelRequested = true;
                             }
                             shared->closed = true;
                             return FALSE;  // the window goes
                         }),
                         keep);
        gtk_widget_show_all(state->window);
        gtk_window_present(GTK_WINDOW(state->window));
    });
    return std::make_unique<GtkProgressWindow>(state);
}
