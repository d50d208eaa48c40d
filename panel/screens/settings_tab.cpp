#include "panel/screens/settings_tab.h"

#include <algorithm>

#include "panel/host/installation_registry.h"
#include "panel/host/nginx_config_edit.h"
#include "panel/net/host_switches.h"
#include "panel/net/signer_library.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/gtk_widgets.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"

namespace {

constexpr int32_t kLanguageList = 11;
constexpr int32_t kLogLevelList = 12;
constexpr int32_t kPortAutoselectBox = 27;
constexpr int32_t kUpdateCheckBox = 30;
constexpr int32_t kLanguageChanged = 29;

}  // namespace

SettingsTab& SettingsTab::instance() {
    static SettingsTab tab;
    return tab;
}

void SettingsTab::setContext(std::vector<WidgetEntry> widgets, Callback callback,
                             std::shared_ptr<DesktopServices> desktop) {
    std::lock_guard lock(mutex_);
    widgets_ = std::move(widgets);
    callback_ = std::move(callback);
    desktop_ = std::move(desktop);
}

std::shared_ptr<WidgetImp> SettingsTab::widget(int32_t id) {
    std::lock_guard lock(mutex_);
    return findWidget(widgets_, id);
}

void SettingsTab::loadCheckboxes() {
    if (auto box = std::dynamic_pointer_cast<GtkCheckbox>(widget(kPortAutoselectBox))) {
        box->setChecked(isPortAutoselectEnabled());
    }
    if (auto box = std::dynamic_pointer_cast<GtkCheckbox>(widget(kUpdateCheckBox))) {
        box->setChecked(isUpdateCheckEnabled());
    }
}

bool SettingsTab::executeCommand(int32_t id) {
    if (id == kCommandPortAutoselect) {
        if (auto box = std::dynamic_pointer_cast<GtkCheckbox>(widget(kPortAutoselectBox))) {
            std::shared_ptr<DesktopServices> desktop;
            {
                std::lock_guard lock(mutex_);
                desktop = desktop_;
            }
            setPortAutoselectEnabled(box->isChecked(), *desktop);
        }
    } else if (id == kCommandCheckForUpdates) {
        if (auto box = std::dynamic_pointer_cast<GtkCheckbox>(widget(kUpdateCheckBox))) {
            setUpdateCheckEnabled(box->isChecked());
        }
    }
    return true;
}

void SettingsTab::onSelectionChange(WidgetImp& box) {
    auto* list = dynamic_cast<GtkCombobox*>(&box);
    if (list == nullptr) {
        return;
    }
    Callback callback;
    std::shared_ptr<DesktopServices> desktop;
    {
        std::lock_guard lock(mutex_);
        callback = callback_;
        desktop = desktop_;
    }
    if (&box == widget(kLanguageList).get()) {
        const int language = list->selectedIndex() == 1 ? 1 : 0;
        // The catalogues are read on the GUI thread: they change there.
        gui::call([language] { setPanelCatalogLanguage(language); });
        changeLanguage(language,
                       [desktop] { SignerLibrary::instance(desktop)->refreshLanguage(); });
        gui::call([&] { callback(kLanguageChanged); });
    } else if (&box == widget(kLogLevelList).get()) {
        setSelectedLogLevel(static_cast<uint8_t>(std::max(list->selectedIndex(), 0)));
        gui::call([&] { callback(kCommandChangeLogLevel); });
    }
}

bool SettingsTabChoices::isChecked(int32_t recordId) {
    return recordId == kPortAutoselectBox ? isPortAutoselectEnabled()
           : recordId == kUpdateCheckBox  ? isUpdateCheckEnabled()
                                          : false;
}

std::optional<int32_t> SettingsTabChoices::initialIndex(int32_t recordId) {
    if (recordId != kLogLevelList) {
        return std::nullopt;
    }
    const std::optional<std::string> level = NginxConfig().logLevel();
    if (!level) {
        return 1;
    }
    const auto& names = panel::logLevelNames;
    const auto found = std::find(names.begin(), names.end(), *level);
    return found == names.end() ? 0 : static_cast<int32_t>(found - names.begin());
}
