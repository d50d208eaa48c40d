#pragma once

// Test helpers of the screens: a GUI thread that runs GLib's main loop (the
// one the screens' workers reach widgets through), the tab pages of the UI
// description on the scripted back-end, and information windows that only
// record what they were asked to show.

#include <glib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/basic_exception.h"
#include "panel/screens/info_windows.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/gui_thread.h"
#include "panel/widgets/panel_messages.h"
#include "panel/widgets/ui_description.h"
#include "tests/panel/support/fake_services.h"
#include "tests/panel/support/gui_loop.h"
#include "tests/panel/support/gui_thread_release.h"
#include "tests/panel/support/scripted_backend.h"
#include "tests/support/test_support.h"

namespace paneltest {

using namespace std::chrono_literals;

inline std::shared_ptr<utils::AppDataManager> panelDescription() {
    return std::make_shared<utils::AppDataManager>(
        QUOLT_UI_DESCRIPTION, ScreenDpi{},
        utils::AppDataManager::StateSources{std::make_shared<FakeHostController>(),
                                            std::make_shared<FakeSignerLibrary>(),
                                            [] { return std::string(); }});
}

// The widgets of one tab page of the panel's description, drawn by the
// scripted back-end. Build it on the GUI thread.
inline std::shared_ptr<ScriptedWindow> scriptedPage(int32_t tab) {
    auto description = panelDescription();
    auto window = std::make_shared<ScriptedWindow>(description->windowInfo(),
                                                   std::make_shared<ScriptedLog>());
    window->create();
    for (const ComboboxInfo& info : description->comboboxes()) {
        if (info.info.tabIndex == tab) {
            window->addCombobox(info);
        }
    }
    for (ButtonInfo info : description->buttons()) {
        if (info.info.tabIndex == tab) {
            info.command = std::make_shared<Command>(info.commandId);
            window->addButton(info);
        }
    }
    for (ButtonInfo info : description->syslinks()) {
        if (info.info.tabIndex == tab) {
            info.command = std::make_shared<Command>(info.commandId);
            window->addSyslink(info);
        }
    }
    for (const LabelInfo& info : description->labels()) {
        if (info.info.tabIndex == tab) {
            window->addLabel(info);
        }
    }
    return window;
}

// Information windows that record what they show; one of a kind at a time.
class RecordingWindows : public InfoWindowFactory {
public:
    struct Shown : InfoWindow {
        std::string kind;
        nlohmann::json record;
        bool readOnly = false;
        KeyListChanged onKeyListChanged;
        bool open = true;
        bool isOpen() const override { return open; }
        void close() override { open = false; }
    };

    std::shared_ptr<InfoWindow> openKeyInfo(const nlohmann::json& key, bool readOnly,
                                            KeyListChanged onKeyListChanged) override {
        return open("key", key, readOnly, std::move(onKeyListChanged));
    }
    std::shared_ptr<InfoWindow> openTokenInfo(const nlohmann::json& record,
                                              bool readOnly) override {
        return open("token", record, readOnly, {});
    }

    std::vector<std::shared_ptr<Shown>> shown;

private:
    std::shared_ptr<InfoWindow> open(const std::string& kind, const nlohmann::json& record,
                                     bool readOnly, KeyListChanged onKeyListChanged) {
        for (const auto& window : shown) {
            if (window->kind == kind && window->open) {
                throw BasicException(0, panelCatalog.textString("QSCP-006009"));
            }
        }
        auto window = std::make_shared<Shown>();
        window->kind = kind;
        window->record = record;
        window->readOnly = readOnly;
        window->onKeyListChanged = std::move(onKeyListChanged);
        shown.push_back(window);
        return window;
    }
};

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10000ms) {
    return testsupport::eventually(condition, limit, 10ms);
}

}  // namespace paneltest
