#include "panel/widgets/gtk_tray_menu.h"

#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "common/basic_exception.h"
#include "common/error_log.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/gtk_window.h"
#include "panel/widgets/panel_messages.h"

namespace {

constexpr const char* kIndicatorId = "QSHControlPanel";
constexpr const char* kCommandKey = "quolt-command";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr guint kRegistrationWaitMs = 2000;
constexpr int kMostRemakes = 4;

int32_t commandOf(GtkWidget* entry) {
    return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(entry), kCommandKey));
}

// Whether the watcher's answer for its registered items ("(v)" holding an
// array of texts) lists one of the bus name's: the watcher writes each item
// as its sender's bus name and its path.
bool listsItemOf(GVariant* answer, std::string_view busName) {
    GVariant* items = nullptr;
    g_variant_get(answer, "(v)", &items);
    bool listed = false;
    if (g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY)) {
        GVariantIter next;
        g_variant_iter_init(&next, items);
        const gchar* item = nullptr;
        while (!listed && g_variant_iter_next(&next, "&s", &item)) {
            listed = std::string_view(item).starts_with(busName);
        }
    }
    g_variant_unref(items);
    return listed;
}

// Hides an indicator from the tray and lets it go.
void retire(AppIndicator* indicator) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(indicator);
}

}  // namespace

IndicatorMenu::IndicatorMenu(Chosen chosen, Title title)
    : chosen_(std::move(chosen)), title_(std::move(title)) {
    menu_ = gtk_menu_new();
    if (menu_ == nullptr) {
        throw BasicException(0, panelCatalog.textString("QSCP-006002"));
    }
    g_object_ref_sink(menu_);
    indicator_ = makeIndicator();
    if (indicator_ == nullptr) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
        throw BasicException(0, panelCatalog.textString("QSCP-006002"));
    }
    // The indicator learns of the tray's watcher and of its own bus
    // connection by two answers that may come in either order; when the
    // watcher's comes first it never registers the icon, and nothing tells
    // it to try again. Each time a watcher appears the icon is checked a
    // little later and made again when it is still not registered.
    watcherQuestion_ = g_cancellable_new();
    watcherWatch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            auto* menu = static_cast<IndicatorMenu*>(self);
            menu->remakes_ = 0;
            menu->scheduleRegistrationCheck(kRegistrationWaitMs);
        },
        nullptr, this, nullptr);
    updateTitle();
}

IndicatorMenu::~IndicatorMenu() {
    if (watcherQuestion_ != nullptr) {
        g_cancellable_cancel(watcherQuestion_);
        g_object_unref(watcherQuestion_);
    }
    if (registrationCheck_ != 0) {
        g_source_remove(registrationCheck_);
    }
    if (watcherWatch_ != 0) {
        g_bus_unwatch_name(watcherWatch_);
    }
    retire(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

std::string IndicatorMenu::indicatorId() {
    // An indicator that missed its registration can stay alive inside the
    // library with its bus objects, so each one made again takes a path of
    // its own.
    ++made_;
    std::string id = kIndicatorId;
    if (made_ > 1) {
        id.append(1, '-').append(std::to_string(made_));
    }
    return id;
}

AppIndicator* IndicatorMenu::makeIndicator() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    AppIndicator* indicator = app_indicator_new_with_path(indicatorId().c_str(), kPanelIconName,
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          panelPictureFolder().c_str());
    if (indicator == nullptr) {
        return nullptr;
    }
    app_indicator_set_menu(indicator, GTK_MENU(menu_));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    if (GtkWidget* showWindow = entryOf(kCommandShowWindow)) {
        app_indicator_set_secondary_activate_target(indicator, showWindow);
    }
    if (!shownTitle_.empty()) {
        app_indicator_set_title(indicator, shownTitle_.c_str());
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return indicator;
}

void IndicatorMenu::checkRegistration() {
    // The indicator talks on the process's shared session connection.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return;
    }
    g_dbus_connection_call(
        bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, watcherQuestion_,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
            GVariant* answer =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (answer == nullptr) {
                // Cancelled with the menu, or no watcher to ask any more.
                return;
            }
            const bool registered =
                listsItemOf(answer, g_dbus_connection_get_unique_name(G_DBUS_CONNECTION(source)));
            g_variant_unref(answer);
            if (!registered) {
                static_cast<IndicatorMenu*>(self)->remakeIndicator();
            }
        },
        this);
    g_object_unref(bus);
}

void IndicatorMenu::remakeIndicator() {
    if (remakes_ >= kMostRemakes) {
        return;
    }
    AppIndicator* remade = makeIndicator();
    if (remade == nullptr) {
        return;
    }
    ++remakes_;
    retire(indicator_);
    indicator_ = remade;
    // A slow bus gets more time before the next look.
    scheduleRegistrationCheck(kRegistrationWaitMs << remakes_);
}

void IndicatorMenu::scheduleRegistrationCheck(guint delayMs) {
    if (registrationCheck_ != 0) {
        g_source_remove(registrationCheck_);
    }
    registrationCheck_ = g_timeout_add(
        delayMs,
        +[](gpointer self) -> gboolean {
            auto* menu = static_cast<IndicatorMenu*>(self);
            menu->registrationCheck_ = 0;
            menu->checkRegistration();
            return G_SOURCE_REMOVE;
        },
        this);
}

void IndicatorMenu::updateTitle() {
    // Every refresh retranslates: the bus hears only of a new title.
    const std::string title = title_ ? title_() : std::string();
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
