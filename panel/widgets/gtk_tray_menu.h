#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "panel/widgets/menu_imp.h"

typedef struct _AppIndicator AppIndicator;

// The tray icon and its menu as an Ayatana AppIndicator (StatusNotifierItem,
// its menu over dbusmenu). The desktop opens the menu on a click, so there is
// no left click of its own: the "control panel" entry (command 4) and the
// indicator's secondary activation show the window. The tooltip is the
// indicator's title; a disabled entry is insensitive.
class IndicatorMenu : public MenuImp {
public:
    using Chosen = std::function<void(int32_t)>;
    using Title = std::function<std::string()>;

    // chosen runs an entry's command number on the GUI thread; title gives
    // the tooltip. BasicException with the text of "QSCP-006002" when the
    // indicator cannot be made.
    IndicatorMenu(Chosen chosen, Title title);
    ~IndicatorMenu() override;

    void refreshServerItem(HostController& host) override;
    void addItem(const MenuItem& item) override;
    void removeItem(int32_t id) override;
    void replaceItem(int32_t oldId, const MenuItem& item) override;
    void enableItem(int32_t id, bool enabled) override;
    void retranslate() override;

private:
    GtkWidget* entryOf(int32_t id) const;
    void updateTitle();
    std::string indicatorId();
    AppIndicator* makeIndicator();
    void checkRegistration();
    void remakeIndicator();
    void scheduleRegistrationCheck(guint delayMs);

    Chosen chosen_;
    Title title_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    // Our own watch of the tray's watcher, and the check that follows each
    // appearance of it, with how many times the icon was made again.
    guint watcherWatch_ = 0;
    guint registrationCheck_ = 0;
    GCancellable* watcherQuestion_ = nullptr;
    int remakes_ = 0;
    int made_ = 0;
    // The drawn entries with their command numbers, in the model's order.
    std::vector<std::pair<int32_t, GtkWidget*>> entries_;
    std::string shownTitle_;
};
