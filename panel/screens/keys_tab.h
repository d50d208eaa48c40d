#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel/screens/info_windows.h"
#include "panel/screens/panel_window.h"

class SignerLibrary;

// The keys tab: a crypto type (list 20), one of its key stores (21), the
// store's certificates (23) and keys (25), kept in step so that a
// certificate picks its key and a key its certificate; buttons show the
// certificate (22), the key window (24) and the token window (28). The list
// work runs on worker threads one at a time, reaching the widgets through
// the GUI thread; an operation that meets a running one is dropped.
class KeysTab : public TabController, public std::enable_shared_from_this<KeysTab> {
public:
    KeysTab(LibraryAccess library, std::shared_ptr<InfoWindowFactory> windows);

    // TabController: enter stores the page's widgets and reloads the tab on
    // a worker.
    void enter(PanelWindow& window, const std::vector<WidgetEntry>& widgets) override;
    bool executeCommand(int32_t id) override;
    void onSelectionChange(WidgetImp& box) override;
    void tick(uint8_t) override {}
    void closeInfoWindows() override;

    void setContext(std::vector<WidgetEntry> widgets);
    // Fills the whole tab.
    void reload();
    // A key window reported a deleted or renamed key (GUI thread): the key
    // list is refilled on a worker, which waits for a running operation.
    void onKeyListChanged(int message);
    // The worker's part of onKeyListChanged.
    void refillKeys(int message);

private:
    class Lists;

    std::shared_ptr<Lists> currentLists() const;
    // Runs a list operation unless another one runs: the lists and buttons
    // are off meanwhile, and the buttons follow the outcome.
    void runListOperation(const std::function<void(Lists&)>& work);

    void fillKeyStores(Lists& lists, bool remembered);
    void fillKeys(Lists& lists, const std::string& type);
    void mapCertificatesToKeys(SignerLibrary& library, const nlohmann::json& certificates);
    bool selectKeyForCertificate(Lists& lists);
    bool selectCertificateForKey(Lists& lists);
    void finish(Lists& lists);
    void runCommand(int32_t id);
    void startReload();

    LibraryAccess library_;
    std::shared_ptr<InfoWindowFactory> windows_;
    // Held by every list operation.
    std::mutex mutex_;
    // Guards the widget list, which a tab entry replaces while a worker runs.
    mutable std::mutex contextMutex_;
    std::vector<WidgetEntry> widgets_;
    std::map<nlohmann::json, nlohmann::json> certificateKeys_;
    OpenInfoWindows infoWindows_;
};
