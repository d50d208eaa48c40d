#include "dialogs/confirmation_picture.h"

#include <gtk/gtk.h>

#include <string>

#include "dialogs/program_channel.h"

namespace dialogs {

namespace {

constexpr int kWidth = 460;
constexpr int kHeight = 320;

struct PictureTexts {
    const char* title;
    const char* question;
    const char* no;
    const char* yes;
    const char* instruction;
};

PictureTexts pictureTexts(bool deletion, bool russian) {
    if (russian) {
        return {deletion ? "Подтвердите удаление ключа" : "Подтвердите доступ к ключу",
                deletion ? "Удалить ключ подписи?" : "Разрешить доступ к ключу подписи?", "Нет",
                "Да",
                deletion ? "Подтвердите удаление на устройстве Zembra"
                         : "Подтвердите доступ на устройстве Zembra"};
    }
    return {deletion ? "Confirm the key deletion" : "Confirm the access to the key",
            deletion ? "Delete the signature key?" : "Allow access to the signature key?", "No",
            "Yes",
            deletion ? "Confirm the deletion on the Zembra device"
                     : "Confirm the access on the Zembra device"};
}

// Draws the text centred on centreX, its font made smaller where the text
// would be wider than maxWidth.
void centredText(cairo_t* cr, const char* text, double centreX, double baseline, double size,
                 bool bold, double maxWidth = kWidth) {
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text, &extents);
    if (extents.width > maxWidth) {
        cairo_set_font_size(cr, size * maxWidth / extents.width);
        cairo_text_extents(cr, text, &extents);
    }
    cairo_move_to(cr, centreX - extents.width / 2 - extents.x_bearing, baseline);
    cairo_show_text(cr, text);
}

void roundedRectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
}

// The line naming the site that asks, under the picture. Wrapped by Pango
// to the picture's width, so a long origin is shown whole and never cut to
// a look-alike.
class RequesterLine {
public:
    RequesterLine(GtkWidget* area, const std::string& text) {
        if (text.empty()) {
            return;
        }
        layout_ = gtk_widget_create_pango_layout(area, text.c_str());
        pango_layout_set_width(layout_, (kWidth - 2 * kMargin) * PANGO_SCALE);
        pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_alignment(layout_, PANGO_ALIGN_CENTER);
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        pango_layout_set_attributes(layout_, attributes);
        pango_attr_list_unref(attributes);
    }
    ~RequesterLine() {
        if (layout_ != nullptr) {
            g_object_unref(layout_);
        }
    }
    RequesterLine(const RequesterLine&) = delete;
    RequesterLine& operator=(const RequesterLine&) = delete;

    // The room the line takes below the picture.
    int height() const {
        if (layout_ == nullptr) {
            return 0;
        }
        int width = 0;
        int height = 0;
        pango_layout_get_pixel_size(layout_, &width, &height);
        return height + kMargin;
    }
    void draw(cairo_t* cr, double top) const {
        if (layout_ != nullptr) {
            cairo_move_to(cr, kMargin, top);
            pango_cairo_show_layout(cr, layout_);
        }
    }

private:
    static constexpr int kMargin = 20;
    PangoLayout* layout_ = nullptr;
};

struct Picture {
    PictureTexts texts;
    const RequesterLine* requester;
};

gboolean drawPicture(GtkWidget*, cairo_t* cr, gpointer data) {
    const Picture& picture = *static_cast<Picture*>(data);
    const PictureTexts& texts = picture.texts;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.10, 0.33, 0.64);
    cairo_rectangle(cr, 0, 0, kWidth, 6);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    centredText(cr, texts.title, kWidth / 2.0, 44, 20, true);

    // The device with its display.
    roundedRectangle(cr, 105, 70, 250, 170, 18);
    cairo_set_source_rgb(cr, 0.22, 0.24, 0.27);
    cairo_fill(cr);
    roundedRectangle(cr, 125, 88, 210, 100, 6);
    cairo_set_source_rgb(cr, 0.84, 0.93, 0.86);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.05, 0.15, 0.08);
    centredText(cr, texts.question, kWidth / 2.0, 130, 13, true, 194);
    // The display's two answers over the device's two buttons.
    centredText(cr, texts.no, 170, 176, 14, false);
    centredText(cr, texts.yes, 290, 176, 14, false);
    for (double x : {150.0, 270.0}) {
        roundedRectangle(cr, x, 202, 40, 24, 8);
        cairo_set_source_rgb(cr, 0.55, 0.58, 0.62);
        cairo_fill(cr);
    }

    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    centredText(cr, texts.instruction, kWidth / 2.0, 286, 15, false);
    picture.requester->draw(cr, kHeight - 12);
    return FALSE;
}

gboolean ignoreClose(GtkWidget*, GdkEvent*, gpointer) {
    return TRUE;
}

gboolean ignoreEscape(GtkWidget*, GdkEventKey* event, gpointer) {
    return event->keyval == GDK_KEY_Escape;
}

}  // namespace

void runConfirmationPicture(const Message& request) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "QUOLT Signer");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    g_signal_connect(window, "delete-event", G_CALLBACK(ignoreClose), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(ignoreEscape), nullptr);
    GtkWidget* area = gtk_drawing_area_new();
    const RequesterLine requester(area, request.text(2));
    Picture picture{pictureTexts(request.text(0) == "delete", request.text(1) == "ru"), &requester};
    gtk_widget_set_size_request(area, kWidth, kHeight + requester.height());
    g_signal_connect(area, "draw", G_CALLBACK(drawPicture), &picture);
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_widget_show_all(window);
    placeInFront(GTK_WINDOW(window));
    watchLibrary(
        [](const Message& message) {
            if (message.verb == verb::kClose) {
                gtk_main_quit();
            }
        },
        [] { gtk_main_quit(); });
    tell(verb::kShown);
    gtk_main();
}

}  // namespace dialogs
