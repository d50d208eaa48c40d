/*
 * Builds the panel's GTK 3 controls and carries calls between them and the window that holds them.
 * Outward calls run through gui::call on the GUI thread; inward, GTK signals end in the
 * GtkWidgetEvents object given at construction. A control's text is kept apart from what GTK
 * draws, so a language change can rebuild the drawing from stored texts, message codes or JSON
 * items. The namer and the stored choices are shared by all the controls behind one mutex, and the
 * stored choices are read only while a check box or list is constructed, so they must be set
 * before that.
 */
#include "panel/widgets/gtk_widgets.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <utility>

#include "common/error_log.h"
#include "common/host_settings.h"
#include "panel/widgets/gtk_bitmap.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"
#include "pki/asn1_time.h"

namespace {

// Record ids of the combo boxes whose entries or starting position follow their own rule; a list
// with another id takes the default branches below.
constexpr int32_t kCryptoTypeList = 20;
constexpr int32_t kKeyStoreList = 21;
constexpr int32_t kCertificateList = 23;
constexpr int32_t kKeyList = 25;
constexpr int32_t kSessionList = 31;
constexpr int32_t kLanguageList = 11;

// What the program names at start-up.
std::mutex startUpMutex;
CryptoTypeNamer cryptoTypeNamer;
std::shared_ptr<StoredChoices> storedChoicesInUse;

// Hands out a copy of the pointer, so the lock is released before the object is asked anything and
// the object lives on even if setStoredChoices() replaces it meanwhile.
std::shared_ptr<StoredChoices> storedChoices() {
    std::lock_guard lock(startUpMutex);
    return storedChoicesInUse;
}

// A new GTK 3 widget is hidden, and showing a container does not show its children, so each
// control is shown here. The size request is a minimum; the floor of 1 keeps a zero or negative
// size from the description away from GTK, which reads -1 as the natural size.
void place(GtkWidget* control, const WidgetInfo& info) {
    gtk_widget_set_size_request(control, std::max(info.width, 1), std::max(info.height, 1));
    gtk_widget_show(control);
}

// Pango markup with every character of the text shown as it is.
std::string escaped(const std::string& text) {
    gchar* escapedText = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string result(escapedText);
    g_free(escapedText);
    return result;
}

// After an erase the rest of the text slides to the same position, so the search goes on from
// there and not behind it. The part must not be empty: it would match at the same place for ever.
void eraseAll(std::string& text, const std::string& part) {
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
        text.erase(at, part.size());
    }
}

// "YYMMDDhhmmssZ" or "YYYYMMDDhhmmssZ" as "YYYYMMDDhhmmss" (UTCTime's years
// 50 to 99 are 1950 to 1999); empty for any other shape.
std::string fullTime(const std::string& text) {
    // All characters but the last must be digits. An empty text has no last character to leave
    // out, so its range ends at end() and the check below turns it away.
    const bool digits = std::all_of(text.begin(), text.end() - (text.empty() ? 0 : 1),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || text.empty() || text.back() != 'Z') {
        return {};
    }
    if (text.size() == 13) {
        // Comparing two digits as text is enough to pick the century: 491231235959Z becomes
        // 20491231235959, while 500101000000Z becomes 19500101000000.
        return (text.compare(0, 2, "50") >= 0 ? "19" : "20") + text.substr(0, 12);
    }
    return text.size() == 15 ? text.substr(0, 14) : std::string();
}

// The entry is the subject, followed by a status and the end date when notAfter can be read. With
// a missing or oddly shaped notAfter the subject stands alone, and properties that are not an
// object give an empty entry.
std::string certificateEntry(const nlohmann::json& element) {
    const nlohmann::json properties = element.value("certificateProperties", nlohmann::json());
    const std::string subject = properties.is_object() ? properties.value("subject", "") : "";
    const std::string notAfter = properties.is_object() ? properties.value("notAfter", "") : "";
    if (notAfter.empty()) {
        return subject;
    }
    const std::string until = fullTime(notAfter);
    if (until.empty()) {
        return subject;
    }
    const std::string now = fullTime(Asn1Time::now().text());
    // Both times are 14 digits from the year down to the second, so comparing them as text orders
    // them by time. An end equal to the present second already gets the second status.
    const char* status = until > now ? "QSCP-005301" : "QSCP-005302";
    // Day, month and year are cut out by position: 20270305120000 gives 05.03.2027.
    const std::string date =
        until.substr(6, 2) + "." + until.substr(4, 2) + "." + until.substr(0, 4);
    return subject + " (" + panelCatalog.textString(status) + " " + date + ")";
}

// A missing key, a value that is not a string and an element that is not an object all give an
// empty text and no exception, so one odd element does not stop the filling of a list.
std::string memberText(const nlohmann::json& element, const char* key) {
    if (!element.is_object()) {
        return {};
    }
    const auto found = element.find(key);
    return found != element.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// ---- the common part ---------------------------------------------------------

GtkPanelWidget::GtkPanelWidget(WidgetKind kind, WidgetInfo info, std::shared_ptr<Command> command,
                               GtkWidget* control, GtkWidgetEvents* events)
    : WidgetImp(std::move(info), std::move(command)),
      control_(control),
      events_(events),
      kind_(kind) {
    // A newly made widget has a floating reference; sinking it makes this object an owner. The
    // pointer therefore stays valid even after the window has destroyed its children.
    g_object_ref_sink(control_);
}

GtkPanelWidget::~GtkPanelWidget() {
    // Subclasses connect their signals with this object as the data. The control may outlive the
    // object through the container's reference, so every such handler must go before the object
    // does.
    g_signal_handlers_disconnect_matched(control_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         this);
    g_object_unref(control_);
}

void GtkPanelWidget::show(bool visible) {
    // Capturing by reference works here and in the methods below because gui::call returns only
    // after the lambda has run.
    gui::call([&] { gtk_widget_set_visible(control_, visible); });
}

void GtkPanelWidget::enable(bool enabled) {
    gui::call([&] { gtk_widget_set_sensitive(control_, enabled); });
}

bool GtkPanelWidget::isEnabled() const {
    return gui::call([&] { return gtk_widget_get_sensitive(control_) != FALSE; });
}

// Storing and drawing happen in one GUI call, so no other GUI work sees one without the other.
// applyText() is virtual: a link draws markup, while a combo box and a tab panel draw nothing from
// this text.
void GtkPanelWidget::setText(const std::string& text) {
    gui::call([&] {
        storeText(text);
        applyText(text);
    });
}

// Answers from the stored display text and not from the control, so a link's text comes back with
// its tags.
std::string GtkPanelWidget::text() const {
    return gui::call([&] { return displayText(); });
}

void GtkPanelWidget::retranslate() {
    gui::call([&] {
        refreshDisplayText();
        applyText(displayText());
    });
}

void GtkPanelWidget::setToolTip(const std::string& text) {
    gui::call([&] {
        if (hasToolTip_) {
            gtk_widget_set_tooltip_text(control_, text.c_str());
        }
    });
}

// Labels and images are made without an event receiver, so the pointer may be null and the call
// then does nothing.
void GtkPanelWidget::reportCommand() {
    if (events_ != nullptr) {
        events_->onWidgetCommand(commandId());
    }
}

// Marks the control as one with a tooltip, which is what lets later setToolTip() calls through. It
// touches GTK directly, so it belongs on the GUI thread.
void GtkPanelWidget::giveToolTip(const std::string& text) {
    hasToolTip_ = true;
    gtk_widget_set_tooltip_text(control_, text.c_str());
}

// GTK's check button is derived from its button, so a check box gets its caption through the
// second branch as well. An image matches neither branch and stays as it is.
void GtkPanelWidget::applyText(const std::string& text) {
    if (GTK_IS_LABEL(control_)) {
        gtk_label_set_text(GTK_LABEL(control_), text.c_str());
    } else if (GTK_IS_BUTTON(control_)) {
        // A button's caption may carry a link's tags; a button shows no markup.
        gtk_button_set_label(GTK_BUTTON(control_), linkText(text, false).c_str());
    }
}

// ---- labels, images, buttons -------------------------------------------------

std::shared_ptr<GtkPanelWidget> makeGtkLabel(const WidgetInfo& info) {
    GtkWidget* label = gtk_label_new(nullptr);
    // GTK centres a label's text by default; zero alignment starts it at the top left corner of
    // the area the description gives it.
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_yalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    if (info.style) {
        // A styled label is text to copy: selectable, in a fixed-width font.
        gtk_label_set_selectable(GTK_LABEL(label), TRUE);
        // The provider is attached to this label's own style context, so the font reaches no other
        // control. The context keeps its own reference, which is why ours is dropped right after.
        // A text size below 1 is raised to 1.
        GtkCssProvider* css = gtk_css_provider_new();
        const std::string rule = "label { font-family: monospace; font-size: " +
                                 std::to_string(std::max(info.style->textSize, 1)) + "px; }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    gtk_label_set_text(GTK_LABEL(label), info.text.c_str());
    place(label, info);
    return std::make_shared<GtkPanelWidget>(WidgetKind::Label, info, nullptr, label);
}

// An exception while the picture is fitted is logged and goes no further: the empty image is still
// placed and returned, so the window is built without its logo.
std::shared_ptr<GtkPanelWidget> makeGtkImage(const WidgetInfo& info, const std::string& picture) {
    GtkWidget* image = gtk_image_new();
    GError* error = nullptr;
    const PixbufHandle pixbuf(gdk_pixbuf_new_from_file(picture.c_str(), &error));
    try {
        const PixbufHandle scaled =
            fittedBitmap(pixbuf.get(), std::max(info.width, 1), std::max(info.height, 1));
        gtk_image_set_from_pixbuf(GTK_IMAGE(image), scaled.get());
    } catch (const std::exception&) {
        g_clear_error(&error);
        writeErrorLog("logo loading failed");
    }
    place(image, info);
    return std::make_shared<GtkPanelWidget>(WidgetKind::Image, info, nullptr, image);
}

namespace {

// Adds just the click to the common part: the caption without link tags goes to GTK, and a click
// goes to reportCommand() and from there to the window.
class GtkButtonWidget : public GtkPanelWidget {
public:
    GtkButtonWidget(const WidgetInfo& info, std::shared_ptr<Command> command,
                    GtkWidgetEvents& events)
        : GtkPanelWidget(WidgetKind::Button, info, std::move(command),
                         gtk_button_new_with_label(linkText(info.text, false).c_str()), &events) {
        // The plus sign turns the lambda without captures into a plain function pointer, which the
        // G_CALLBACK cast needs. The object travels as the data argument, and the base destructor
        // finds the handler by it.
        g_signal_connect(control_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                             static_cast<GtkButtonWidget*>(self)->reportCommand();
                         }),
                         this);
        place(control_, info);
    }
};

}  // namespace

std::shared_ptr<GtkPanelWidget> makeGtkButton(const WidgetInfo& info,
                                              std::shared_ptr<Command> command,
                                              GtkWidgetEvents& events) {
    return std::make_shared<GtkButtonWidget>(info, std::move(command), events);
}

// ---- links -------------------------------------------------------------------

std::string linkText(const std::string& text, bool enabled) {
    if (enabled) {
        return text.find("<a>") == std::string::npos ? "<a>" + text + "</a>" : text;
    }
    std::string plain = text;
    eraseAll(plain, "<a>");
    eraseAll(plain, "</a>");
    return plain;
}

// Copies the text piece by piece, escaping what lies between and inside the links, so that only
// the tags written here act as markup. An opening tag without a closing one ends the loop, and the
// rest, tag included, is shown as ordinary characters.
std::string linkMarkup(const std::string& text) {
    std::string markup;
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find("<a>", at);
        if (open == std::string::npos) {
            break;
        }
        // The 3 and the 4 are the lengths of the opening and the closing tag. With the tags at 4
        // and 12 the link's text is the 5 characters from 7, and the search goes on at 16.
        const size_t close = text.find("</a>", open + 3);
        if (close == std::string::npos) {
            break;
        }
        markup += escaped(text.substr(at, open - at));
        markup +=
            "<a href=\"command\">" + escaped(text.substr(open + 3, close - open - 3)) + "</a>";
        at = close + 4;
    }
    return markup + escaped(text.substr(std::min(at, text.size())));
}

GtkSyslink::GtkSyslink(WidgetInfo info, std::shared_ptr<Command> command, GtkWidgetEvents& events)
    : GtkPanelWidget(WidgetKind::Syslink, info, std::move(command), gtk_label_new(nullptr),
                     &events) {
    gtk_label_set_xalign(GTK_LABEL(control_), 0);
    gtk_label_set_line_wrap(GTK_LABEL(control_), TRUE);
    // Returning TRUE tells GTK that the activation is handled. Otherwise its default handler would
    // try to open the link's target, which is just a placeholder and no address.
    g_signal_connect(control_, "activate-link",
                     G_CALLBACK(+[](GtkLabel*, gchar*, gpointer self) -> gboolean {
                         static_cast<GtkSyslink*>(self)->reportCommand();
                         return TRUE;
                     }),
                     this);
    applyText(info.text);
    place(control_, info);
}

void GtkSyslink::applyText(const std::string& text) {
    gtk_label_set_markup(GTK_LABEL(control_), linkMarkup(text).c_str());
}

// The tags must follow the state, because the label draws a link wherever the stored text has
// them. The new form is stored too, so text() and the next drawing agree with what is shown.
void GtkSyslink::enable(bool enabled) {
    gui::call([&] {
        const std::string text = linkText(displayText(), enabled);
        gtk_widget_set_sensitive(control_, enabled);
        storeText(text);
        applyText(text);
    });
}

void GtkSyslink::retranslate() {
    gui::call([&] {
        // The state is read first and applied again last, because the refreshed text need not have
        // the tags that belong to it; enable() brings text and state together again.
        const bool enabled = gtk_widget_get_sensitive(control_) != FALSE;
        refreshDisplayText();
        applyText(displayText());
        enable(enabled);
    });
}

// ---- check boxes ---------------------------------------------------------------

GtkCheckbox::GtkCheckbox(WidgetInfo info, std::shared_ptr<Command> command, int32_t recordId,
                         GtkWidgetEvents& events)
    : GtkPanelWidget(WidgetKind::Checkbox, info, std::move(command),
                     gtk_check_button_new_with_label(info.text.c_str()), &events) {
    const std::shared_ptr<StoredChoices> choices = storedChoices();
    const bool checked = choices && choices->isChecked(recordId);
    // The mark is set before the handler is connected, so showing the stored state does not run
    // the box's command.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control_), checked);
    toggledHandler_ =
        g_signal_connect(control_, "toggled", G_CALLBACK(+[](GtkToggleButton*, gpointer self) {
                             static_cast<GtkCheckbox*>(self)->reportCommand();
                         }),
                         this);
    place(control_, info);
}

bool GtkCheckbox::isChecked() const {
    return gui::call(
        [&] { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(control_)) != FALSE; });
}

void GtkCheckbox::setChecked(bool checked) {
    gui::call([&] {
        // GTK emits "toggled" for changes made by the program too. Blocks are counted, so each one
        // needs exactly one unblock or the box would stay silent.
        g_signal_handler_block(control_, toggledHandler_);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control_), checked);
        g_signal_handler_unblock(control_, toggledHandler_);
    });
}

// ---- combo boxes ---------------------------------------------------------------

void setStoredChoices(std::shared_ptr<StoredChoices> choices) {
    std::lock_guard lock(startUpMutex);
    storedChoicesInUse = std::move(choices);
}

// The namer is fetched anew for each entry, so a later change shows at the next refill; entries
// already drawn keep their text.
void setCryptoTypeNamer(CryptoTypeNamer namer) {
    std::lock_guard lock(startUpMutex);
    cryptoTypeNamer = std::move(namer);
}

std::string comboboxEntryText(int32_t id, const nlohmann::json& element) {
    switch (id) {
        case kCryptoTypeList: {
            const std::string type =
                element.is_string() ? element.get<std::string>() : element.dump();
            // The namer is copied under the lock but called after it is released, so a slow namer,
            // or one that comes back to these functions, does not hold the mutex.
            CryptoTypeNamer namer;
            {
                std::lock_guard lock(startUpMutex);
                namer = cryptoTypeNamer;
            }
            // A type the library cannot name still takes its place, so that
            // entry positions match the positions of the items.
            try {
                return namer ? namer(type) : type;
            } catch (const std::exception&) {
                return type;
            }
        }
        case kKeyStoreList: {
            const std::string identifier = memberText(element, "id");
            return identifier.empty() ? memberText(element, "path") : identifier;
        }
        case kCertificateList:
            return certificateEntry(element);
        case kKeyList:
            return memberText(element, "keyAlias");
        case kSessionList:
            return memberText(element, "host");
        default:
            // Entries of the other lists are message codes, looked up in the current language at
            // each filling. An element that is not a string makes the JSON library throw, which
            // refill() is prepared for.
            return panelCatalog.textString(element.get<std::string>().c_str());
    }
}

// The language list follows the language in use and never asks the stored choices. Other lists
// take the stored index if there is one, and the first entry if no choices are set or they leave
// the list undecided.
int32_t initialComboboxIndex(int32_t id) {
    if (id == kLanguageList) {
        return getUiLanguage() == 1 ? 1 : 0;
    }
    if (const std::shared_ptr<StoredChoices> choices = storedChoices()) {
        if (const std::optional<int32_t> index = choices->initialIndex(id)) {
            return *index;
        }
    }
    return 0;
}

GtkCombobox::GtkCombobox(WidgetInfo info, std::shared_ptr<Command> command, nlohmann::json items,
                         int32_t recordId, GtkWidgetEvents& events)
    : GtkPanelWidget(WidgetKind::Combobox, info, std::move(command), gtk_combo_box_text_new(),
                     &events),
      items_(std::move(items)),
      id_(recordId) {
    changedHandler_ =
        g_signal_connect(control_, "changed", G_CALLBACK(+[](GtkComboBox*, gpointer self) {
                             auto* box = static_cast<GtkCombobox*>(self);
                             box->events_->onSelectionChange(*box);
                         }),
                         this);
    // Filling and the first selection would emit "changed" and call the window with a box that is
    // still being constructed, so the handler stays blocked until the selection stands.
    g_signal_handler_block(control_, changedHandler_);
    fill();
    gtk_combo_box_set_active(GTK_COMBO_BOX(control_), initialComboboxIndex(id_));
    g_signal_handler_unblock(control_, changedHandler_);
    place(control_, info);
}

void GtkCombobox::fill() {
    auto add = [this](const nlohmann::json& element) {
        const std::string entry = comboboxEntryText(id_, element);
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(control_), entry.c_str());
    };
    // Iterating a JSON object visits its values, so objects and arrays fill the list alike. Null
    // means no entries, and a single value becomes the only entry.
    if (items_.is_object() || items_.is_array()) {
        for (const auto& element : items_) {
            add(element);
        }
    } else if (!items_.is_null()) {
        add(items_);
    }
}

void GtkCombobox::refill() {
    // Only the user's choices reach the window, as with a list box.
    g_signal_handler_block(control_, changedHandler_);
    // The selection has to be read before the entries are removed, since that clears it. It is
    // kept by position, not by text, which suits a language change, where the order stays the
    // same.
    int32_t selected = gtk_combo_box_get_active(GTK_COMBO_BOX(control_));
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(control_));
    try {
        fill();
    } catch (...) {
        // Without this unblock an element that cannot be turned into text would leave the box deaf
        // to the user's choices from then on.
        g_signal_handler_unblock(control_, changedHandler_);
        throw;
    }
    const int32_t count =
        gtk_tree_model_iter_n_children(gtk_combo_box_get_model(GTK_COMBO_BOX(control_)), nullptr);
    // A position that no longer exists falls back to the first entry, or to -1, no selection, in
    // an empty list: position 3 in a new list of two becomes 0.
    if (selected < 0 || selected >= count) {
        selected = count > 0 ? 0 : -1;
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(control_), selected);
    g_signal_handler_unblock(control_, changedHandler_);
}

void GtkCombobox::enable(bool enabled) {
    gui::call([&] {
        // Looks at the items held at the moment of the call. setItems() does not change the
        // sensitivity, so a caller that changes the items calls enable() afterwards.
        const bool empty =
            items_.is_null() || ((items_.is_array() || items_.is_object()) && items_.empty());
        gtk_widget_set_sensitive(control_, enabled && !empty);
    });
}

void GtkCombobox::retranslate() {
    gui::call([&] { refill(); });
}

nlohmann::json GtkCombobox::items() const {
    return gui::call([&] { return items_; });
}

void GtkCombobox::setItems(const nlohmann::json& items) {
    gui::call([&] {
        items_ = items;
        refill();
    });
}

int32_t GtkCombobox::selectedIndex() const {
    return gui::call([&] { return gtk_combo_box_get_active(GTK_COMBO_BOX(control_)); });
}

void GtkCombobox::select(int32_t index) {
    gui::call([&] { gtk_combo_box_set_active(GTK_COMBO_BOX(control_), index); });
}

// ---- the tab panel -------------------------------------------------------------

GtkTabpanel::GtkTabpanel(WidgetInfo info, std::vector<std::string> tabs, GtkWidgetEvents& events)
    : GtkPanelWidget(WidgetKind::Tabpanel, info, nullptr, gtk_notebook_new(), &events),
      tabs_(std::move(tabs)) {
    for (const std::string& code : tabs_) {
        // The pages are empty boxes: the notebook supplies only the tabs, and the controls lie in
        // the window's GtkFixed. A page must be visible before it can become the current one.
        GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_show(page);
        gtk_notebook_append_page(GTK_NOTEBOOK(control_), page,
                                 gtk_label_new(panelCatalog.textString(code.c_str()).c_str()));
    }
    gtk_notebook_set_current_page(GTK_NOTEBOOK(control_), 0);
    // Connected after the default handler, which is what changes the page, so the window already
    // gets the new number from currentTab() inside onTabChanged(). Coming after the first
    // selection, it does not report that one.
    g_signal_connect_after(control_, "switch-page",
                           G_CALLBACK(+[](GtkNotebook*, GtkWidget*, guint, gpointer self) {
                               static_cast<GtkTabpanel*>(self)->events_->onTabChanged();
                           }),
                           this);
    place(control_, info);
}

void GtkTabpanel::retranslate() {
    gui::call([&] {
        // Pages were appended in the order of tabs_ and are not moved here, so a code's index is
        // also its page number.
        for (size_t index = 0; index < tabs_.size(); ++index) {
            GtkWidget* page =
                gtk_notebook_get_nth_page(GTK_NOTEBOOK(control_), static_cast<gint>(index));
            gtk_notebook_set_tab_label_text(GTK_NOTEBOOK(control_), page,
                                            panelCatalog.textString(tabs_[index].c_str()).c_str());
        }
    });
}

// GTK answers -1 when the notebook has no pages.
int32_t GtkTabpanel::currentTab() const {
    return gui::call([&] { return gtk_notebook_get_current_page(GTK_NOTEBOOK(control_)); });
}
