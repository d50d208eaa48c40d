#include "dialogs/choosers.h"

#include <gcr/gcr.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "dialogs/program_channel.h"

namespace dialogs {

namespace {

// Owns a dialog widget for the length of one run.
struct DialogRun {
    explicit DialogRun(GtkWidget* widget) : dialog(widget) {
        // A library that goes away takes the question with it.
        watchLibrary([](const Message&) {},
                     [this] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
    }
    ~DialogRun() { gtk_widget_destroy(dialog); }
    DialogRun(const DialogRun&) = delete;
    DialogRun& operator=(const DialogRun&) = delete;

    int run() {
        gtk_widget_show_all(dialog);
        placeInFront(GTK_WINDOW(dialog));
        return gtk_dialog_run(GTK_DIALOG(dialog));
    }

    GtkWidget* dialog;
};

// A chooser's size and the line naming the page that asks, above its files
// as the prompts have it above their fields; a question is as large as its
// text and no more.
void prepareChooser(GtkWidget* dialog, const std::string& requesterLine) {
    // GTK's own default is larger than small screens.
    gtk_window_set_default_size(GTK_WINDOW(dialog), 760, 520);
    if (requesterLine.empty()) {
        return;
    }
    GtkWidget* line = gtk_label_new(requesterLine.c_str());
    gtk_label_set_xalign(GTK_LABEL(line), 0.0F);
    gtk_label_set_ellipsize(GTK_LABEL(line), PANGO_ELLIPSIZE_MIDDLE);
    gtk_widget_set_margin_start(line, 12);
    gtk_widget_set_margin_end(line, 12);
    gtk_widget_set_margin_top(line, 8);
    gtk_widget_set_margin_bottom(line, 4);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_box_pack_start(GTK_BOX(area), line, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(area), line, 0);
}

std::string homeFolder() {
    const char* home = g_get_home_dir();
    return home != nullptr ? home : "/";
}

void addFilters(GtkFileChooser* chooser, const Message& request) {
    for (size_t i = kFileFirstFilter; i + 1 < request.texts.size(); i += 2) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.text(i).c_str());
        // "*.cer;*.crt" names two patterns, as the platform's filters do.
        gchar** patterns = g_strsplit(request.text(i + 1).c_str(), ";", -1);
        for (gchar** pattern = patterns; *pattern != nullptr; ++pattern) {
            g_strstrip(*pattern);
            if (**pattern != '\0') {
                gtk_file_filter_add_pattern(filter, *pattern);
            }
        }
        g_strfreev(patterns);
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// A question may name a long path without blanks: its lines break inside
// words too, so that the whole text stays inside the window.
void wrapAnywhere(GtkMessageDialog* dialog) {
    GList* children =
        gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(dialog)));
    for (GList* child = children; child != nullptr; child = child->next) {
        if (GTK_IS_LABEL(child->data)) {
            GtkLabel* label = GTK_LABEL(child->data);
            gtk_label_set_line_wrap(label, TRUE);
            gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
            gtk_label_set_max_width_chars(label, 60);
        }
    }
    g_list_free(children);
}

std::string chosenPath(GtkFileChooser* chooser) {
    gchar* path = gtk_file_chooser_get_filename(chooser);
    std::string chosen = path != nullptr ? path : "";
    g_free(path);
    return chosen;
}

// GTK's open action still accepts a name typed into its location field:
// where the file must exist, such an answer is held back and the chooser
// stays open.
void onlyExistingFiles(GtkDialog* dialog, gint response, gpointer) {
    if (response == GTK_RESPONSE_ACCEPT &&
        !g_file_test(chosenPath(GTK_FILE_CHOOSER(dialog)).c_str(), G_FILE_TEST_IS_REGULAR)) {
        g_signal_stop_emission_by_name(dialog, "response");
    }
}

}  // namespace

void runFileChooser(const Message& request, bool save) {
    const std::string& title = request.text(kFileTitle);
    // GTK's open action takes only files that exist; where the page lets
    // the user name a new file, its save action does, asking nothing
    // about overwriting.
    const bool namesAnyFile = save || request.text(kFileMustExist) != "1";
    DialogRun run(gtk_file_chooser_dialog_new(
        title.c_str(), nullptr,
        namesAnyFile ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr));
    prepareChooser(run.dialog, request.text(kFileRequester));
    auto* chooser = GTK_FILE_CHOOSER(run.dialog);
    gtk_dialog_set_default_response(GTK_DIALOG(run.dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    addFilters(chooser, request);
    const std::string& folder = request.text(kFileFolder);
    const std::string& name = request.text(kFileName);
    if (!folder.empty()) {
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    }
    if (namesAnyFile) {
        gtk_file_chooser_set_do_overwrite_confirmation(
            chooser, save && request.text(kFileOverwritePrompt) == "1");
        if (!name.empty()) {
            gtk_file_chooser_set_current_name(chooser, name.c_str());
        }
    } else {
        g_signal_connect(run.dialog, "response", G_CALLBACK(onlyExistingFiles), nullptr);
        // The preset name is selected when that file exists in the folder.
        const std::string preset = (folder.empty() ? homeFolder() : folder) + "/" + name;
        if (!name.empty() && g_file_test(preset.c_str(), G_FILE_TEST_IS_REGULAR)) {
            gtk_file_chooser_set_filename(chooser, preset.c_str());
        }
    }
    const bool accepted = run.run() == GTK_RESPONSE_ACCEPT;
    tell(verb::kChosen, {accepted ? chosenPath(chooser) : ""});
}

void runFolderChooser(const Message& request) {
    DialogRun run(gtk_file_chooser_dialog_new(
        request.text(0).c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr));
    prepareChooser(run.dialog, request.text(2));
    auto* chooser = GTK_FILE_CHOOSER(run.dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    const std::string& start = request.text(1);
    gtk_file_chooser_set_current_folder(chooser,
                                        start.empty() ? homeFolder().c_str() : start.c_str());
    const bool accepted = run.run() == GTK_RESPONSE_ACCEPT;
    tell(verb::kChosen, {accepted ? chosenPath(chooser) : ""});
}

void runQuestion(const Message& request) {
    GtkMessageType type = GTK_MESSAGE_OTHER;
    switch (std::atoi(request.text(2).c_str())) {
        case 0:
            type = GTK_MESSAGE_ERROR;
            break;
        case 1:
            type = GTK_MESSAGE_WARNING;
            break;
        case 2:
            type = GTK_MESSAGE_INFO;
            break;
        default:
            break;
    }
    DialogRun run(gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_YES_NO, "%s",
                                         request.text(1).c_str()));
    gtk_window_set_title(GTK_WINDOW(run.dialog), request.text(0).c_str());
    wrapAnywhere(GTK_MESSAGE_DIALOG(run.dialog));
    const bool yes = run.run() == GTK_RESPONSE_YES;
    tell(verb::kAnswer, {yes ? "yes" : "no"});
}

void runCertificateViewer(const Message& request) {
    const std::string& der = request.text(0);
    GcrCertificate* certificate =
        gcr_simple_certificate_new(reinterpret_cast<const guchar*>(der.data()), der.size());
    gsize issuerSize = 0;
    guchar* issuer = gcr_certificate_get_issuer_raw(certificate, &issuerSize);
    tell(verb::kShown);
    if (issuer == nullptr) {
        g_object_unref(certificate);
        return;
    }
    g_free(issuer);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gchar* subject = gcr_certificate_get_subject_name(certificate);
    gtk_window_set_title(GTK_WINDOW(window), subject != nullptr ? subject : "QUOLT Signer");
    g_free(subject);
    gtk_window_set_default_size(GTK_WINDOW(window), 520, 560);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window), scrolled);
    GtkWidget* viewer = GTK_WIDGET(gcr_certificate_widget_new(certificate));
    g_object_unref(certificate);
    gtk_container_add(GTK_CONTAINER(scrolled), viewer);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    placeInFront(GTK_WINDOW(window));
    // The library closes only a window that was too slow to say it is
    // shown. The window outlives the command that showed it, and so the
    // process that ran the command: a library that went away closes nothing.
    watchLibrary(
        [](const Message& message) {
            if (message.verb == verb::kClose) {
                gtk_main_quit();
            }
        },
        [] {});
    gtk_main();
}

}  // namespace dialogs
