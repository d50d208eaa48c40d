#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "panel/widgets/gtk_widgets.h"
#include "panel/widgets/widget_imp.h"

class DesktopServices;

// The settings tab: port autoselection (check box 27), the update check at
// start (check box 30), the language (list 11) and the host's log level
// (list 12). The lists' changes run on worker threads; the command callback
// carries out the window's commands (29: retranslate, 9: log level) on the
// GUI thread.
class SettingsTab {
public:
    using Callback = std::function<bool(int32_t)>;

    static SettingsTab& instance();

    void setContext(std::vector<WidgetEntry> widgets, Callback callback,
                    std::shared_ptr<DesktopServices> desktop);
    void loadCheckboxes();
    // 24: stores the port autoselection, 28: the update check, from their
    // boxes. True for every id.
    bool executeCommand(int32_t id);
    void onSelectionChange(WidgetImp& box);

private:
    std::shared_ptr<WidgetImp> widget(int32_t id);

    std::mutex mutex_;
    std::vector<WidgetEntry> widgets_;
    Callback callback_;
    std::shared_ptr<DesktopServices> desktop_;
};

// What the settings tab's boxes and the log-level list start with: the
// stored switches and the level of the host's configuration.
class SettingsTabChoices : public StoredChoices {
public:
    bool isChecked(int32_t recordId) override;
    // The log level's entry, the second ("info") when the configuration
    // names none.
    std::optional<int32_t> initialIndex(int32_t recordId) override;
};
