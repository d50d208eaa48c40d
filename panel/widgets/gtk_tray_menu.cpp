#include "panel/widgets/gtk_tray_menu.h"

#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>

#include "common/basic_exception.h"
#include "common/error_log.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/gtk_window.h"
#include "panel/widgets/panel_messages.h"

namespace {

constexpr const char* kIndicatorId = "QSHControlPanel";
constexpr const char* kCommandKey = "quolt-command";

int32_t commandOf(GtkWidget* entry) {
    return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(entry), kCommandKey));
}

}  // namespace

IndicatorMenu::IndicatorMenu(Chosen chosen, Title title)
    : chosen_(std::move(chosen)), title_(std::move(title)) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    indicator_ = app_indicator_new_with_path(kIndicatorId, kPanelIconName,
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             panelPictureFolder().c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    menu_ = gtk_menu_new();
    if (indicator_ == nullptr || menu_ == nullptr) {
        if (indicator_ != nullptr) {
            g_object_unref(indicator_);
        }
        throw BasicException(0, panelCatalog.textString("QSCP-006002"));
    }
    g_object_ref_sink(menu_);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    updateTitle();
}

IndicatorMenu::~IndicatorMenu() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

void IndicatorMenu::updateTitle() {
    // Every refresh retranslates: the bus hears only of a new title.
    const std::string title = title_();
    if (title == shownTitle_) {
        return;
    }
    shownTitle_ = title;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    app_indicator_set_title(indicator_, title.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
}

GtkWidget* IndicatorMenu::entryOf(int32_t id) const {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [id](const auto& entry) { return entry.first == id; });
    return found == entries_.end() ? nullptr : found->second;
}

void IndicatorMenu::showPopup() {
    gui::call([&] { gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr); });
}

void IndicatorMenu::refreshServerItem(HostController& host) {
    MenuImp::refreshServerItem(host);
    retranslate();
}

void IndicatorMenu::addItem(const MenuItem& item) {
    gui::call([&] {
        MenuImp::addItem(item);
        GtkWidget* entry =
            gtk_menu_item_new_with_label(panelCatalog.textString(item.text.c_str()).c_str());
        g_object_set_data(G_OBJECT(entry), kCommandKey, GINT_TO_POINTER(item.id()));
        g_signal_connect(
            entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer self) {
                // An insensitive entry cannot be chosen, also
                // not over the bus.
                if (gtk_widget_get_sensitive(GTK_WIDGET(chosen))) {
                    static_cast<IndicatorMenu*>(self)->chosen_(commandOf(GTK_WIDGET(chosen)));
                }
            }),
            this);
        gtk_widget_show(entry);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
        entries_.emplace_back(item.id(), entry);
        if (item.id() == kCommandShowWindow) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            app_indicator_set_secondary_activate_target(indicator_, entry);
            G_GNUC_END_IGNORE_DEPRECATIONS
        }
    });
}

void IndicatorMenu::removeItem(int32_t id) {
    gui::call([&] {
        MenuImp::removeItem(id);
        if (entryOf(id) == nullptr) {
            writeErrorLog(panelCatalog.textString("QSCP-006004"));
        }
        for (auto entry = entries_.begin(); entry != entries_.end();) {
            if (entry->first == id) {
                gtk_widget_destroy(entry->second);
                entry = entries_.erase(entry);
            } else {
                ++entry;
            }
        }
    });
}

void IndicatorMenu::replaceItem(int32_t oldId, const MenuItem& item) {
    gui::call([&] {
        MenuImp::replaceItem(oldId, item);
        auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [oldId](const auto& entry) { return entry.first == oldId; });
        if (found == entries_.end()) {
            writeErrorLog(panelCatalog.textString("QSCP-006005"));
            return;
        }
        // The label is the code until the retranslation that follows.
        found->first = item.id();
        g_object_set_data(G_OBJECT(found->second), kCommandKey, GINT_TO_POINTER(item.id()));
        gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), item.text.c_str());
    });
}

void IndicatorMenu::enableItem(int32_t id, bool enabled) {
    gui::call([&] {
        if (GtkWidget* entry = entryOf(id)) {
            gtk_widget_set_sensitive(entry, enabled);
        }
    });
}

void IndicatorMenu::retranslate() {
    gui::call([&] {
        for (const MenuItem& item : items()) {
            GtkWidget* entry = entryOf(item.id());
            if (entry == nullptr) {
                writeErrorLog(panelCatalog.textString("QSCP-006005"));
                continue;
            }
            const std::string label = panelCatalog.textString(item.text.c_str());
            if (label != gtk_menu_item_get_label(GTK_MENU_ITEM(entry))) {
                gtk_menu_item_set_label(GTK_MENU_ITEM(entry), label.c_str());
            }
        }
        if (!items().empty()) {
            updateTitle();
        }
    });
}
