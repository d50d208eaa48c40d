/*
 * Keeps the linked lists of the keys page in step with the library. A reload or a selection change
 * goes through runListOperation, which takes mutex_, turns the widgets off, fills from type to
 * store to keys and certificates, and ends in finish, which sets the buttons from what is
 * selected. certificateKeys_ is rebuilt with the keys and links the last two lists in both
 * directions. Widget calls wait for the GUI thread, so that thread must not itself wait for
 * mutex_. Commands work from the current selection without taking that mutex.
 */
#include "panel/screens/keys_tab.h"

#include <algorithm>

#include "common/basic_exception.h"
#include "common/error_log.h"
#include "common/settings/user_settings.h"
#include "common/shared_codes.h"
#include "panel/net/signer_library.h"
#include "panel/screens/json_values.h"
#include "panel/widgets/background_work.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/panel_constants.h"

namespace {

using nlohmann::json;
using screens::isEmptyValue;
using screens::itemAt;

// Widget ids, not command ids. The two ranges overlap: 25 is the key list here, while command 25
// opens the token window.
constexpr int32_t kTypeList = 20;
constexpr int32_t kStoreList = 21;
constexpr int32_t kCertificateButton = 22;
constexpr int32_t kCertificateList = 23;
constexpr int32_t kKeyButton = 24;
constexpr int32_t kKeyList = 25;
constexpr int32_t kTokenButton = 28;

bool isDeviceMissingError(const BasicException& error) {
    return error.code() == status::kDeviceNotPresent || error.code() == status::kDeviceNotFound;
}

// Compares whole json values and gives the first match. The -1 for an absent item is passed on to
// select, where it leaves the list without a selection.
int32_t indexOf(const json& items, const json& item) {
    if (!items.is_array()) {
        return -1;
    }
    const auto found = std::find(items.begin(), items.end(), item);
    return found == items.end() ? -1 : static_cast<int32_t>(found - items.begin());
}

}  // namespace

// The tab's widgets as one operation sees them; every call runs on the GUI
// thread.
class KeysTab::Lists {
public:
    // The entries are a copy, so a tab entry that replaces the tab's widgets leaves a running
    // operation on the ones it started with.
    explicit Lists(std::vector<WidgetEntry> widgets) : widgets_(std::move(widgets)) {}

    std::shared_ptr<WidgetImp> widget(int32_t id) const { return findWidget(widgets_, id); }
    ComboboxItems& box(int32_t id) const { return findCombobox(widgets_, id); }
    bool isBox(const WidgetImp& candidate, int32_t id) const {
        return widget(id).get() == &candidate;
    }
    json items(int32_t id) const {
        return gui::call([&] { return box(id).items(); });
    }
    void setItems(int32_t id, const json& items) const {
        gui::call([&] { box(id).setItems(items); });
    }
    void clear(std::initializer_list<int32_t> ids) const {
        gui::call([&] {
            for (int32_t id : ids) {
                box(id).setItems(json::array());
            }
        });
    }
    int32_t selected(int32_t id) const {
        return gui::call([&] { return box(id).selectedIndex(); });
    }
    // Items and index are read in one GUI call, so that no other change can come between them.
    // Without a selection the index is -1 and itemAt gives null, which cryptoType turns into an
    // empty text.
    json selectedItem(int32_t id) const {
        return gui::call([&] { return itemAt(box(id).items(), box(id).selectedIndex()); });
    }
    void select(int32_t id, int32_t index) const {
        gui::call([&] { box(id).select(index); });
    }
    void enable(std::initializer_list<int32_t> ids, bool enabled) const {
        gui::call([&] {
            for (int32_t id : ids) {
                widget(id)->enable(enabled);
            }
        });
    }
    // The selected crypto type's text; empty without one.
    std::string cryptoType() const {
        const json type = selectedItem(kTypeList);
        return type.is_string() ? type.get<std::string>() : std::string();
    }

private:
    std::vector<WidgetEntry> widgets_;
};

namespace {

// Disables the lists for the scope of an operation, also when it ends by an
// exception.
class WidgetDisabler {
public:
    explicit WidgetDisabler(std::function<void(bool)> enable) : enable_(std::move(enable)) {
        enable_(false);
    }
    WidgetDisabler(const WidgetDisabler&) = delete;
    WidgetDisabler& operator=(const WidgetDisabler&) = delete;
    ~WidgetDisabler() {
        try {
            enable_(true);
        } catch (const std::exception& error) {
            writeErrorLog(error.what());
        }
    }

private:
    std::function<void(bool)> enable_;
};

}  // namespace

KeysTab::KeysTab(LibraryAccess library, std::shared_ptr<InfoWindowFactory> windows)
    : library_(std::move(library)), windows_(std::move(windows)) {}

void KeysTab::setContext(std::vector<WidgetEntry> widgets) {
    std::lock_guard lock(contextMutex_);
    widgets_ = std::move(widgets);
}

void KeysTab::enter(PanelWindow&, const std::vector<WidgetEntry>& widgets) {
    setContext(widgets);
    startReload();
}

void KeysTab::startReload() {
    // The shared pointer in the closure keeps the tab alive until the work has ended. The tab has
    // to be owned by a shared_ptr, or shared_from_this throws.
    panel::startBackgroundWork([self = shared_from_this()] { self->reload(); });
}

std::shared_ptr<KeysTab::Lists> KeysTab::currentLists() const {
    std::lock_guard context(contextMutex_);
    return std::make_shared<Lists>(widgets_);
}

void KeysTab::runListOperation(const std::function<void(Lists&)>& work) {
    // Tries the lock instead of waiting for it, so a call that meets a running operation returns
    // at once and changes nothing.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    auto lists = currentLists();
    try {
        // Declared after the lock and inside the try: the lists come back on before the mutex is
        // free again, and on an exception before the catch runs. The certificate list stays out of
        // it, because whether it comes back depends on the crypto type and on the work having
        // succeeded.
        WidgetDisabler disabler([&lists](bool enabled) {
            lists->enable({kTypeList, kStoreList, kKeyList}, enabled);
        });
        lists->enable({kTokenButton, kCertificateButton, kKeyButton, kCertificateList}, false);
        work(*lists);
        if (!isCcomKeyStoreType(lists->cryptoType())) {
            lists->enable({kCertificateList}, true);
        }
        finish(*lists);
    } catch (const std::exception&) {
        // The bridge has shown the library's error; the buttons stay off.
    }
}

void KeysTab::reload() {
    runListOperation([this](Lists& lists) {
        lists.setItems(kTypeList, library_()->listCryptoTypes());
        lists.clear({kStoreList, kCertificateList, kKeyList});
        fillKeyStores(lists, true);
        fillKeys(lists, lists.cryptoType());
    });
}

void KeysTab::onSelectionChange(WidgetImp& box) {
    runListOperation([this, &box](Lists& lists) {
        gui::call([this] { closeInfoWindows(); });
        const std::string type = lists.cryptoType();
        // Each list resets just those that depend on it. A new type clears three lists and asks
        // for a store without the remembered one, a new store clears two, and a key or certificate
        // only moves the selection of its counterpart.
        if (lists.isBox(box, kTypeList)) {
            lists.clear({kStoreList, kCertificateList, kKeyList});
            fillKeyStores(lists, false);
            fillKeys(lists, type);
        } else if (lists.isBox(box, kStoreList)) {
            lists.clear({kCertificateList, kKeyList});
            fillKeys(lists, type);
        } else if (lists.isBox(box, kKeyList)) {
            selectCertificateForKey(lists);
        } else if (lists.isBox(box, kCertificateList)) {
            selectKeyForCertificate(lists);
        }
    });
}

void KeysTab::onKeyListChanged(int message) {
    // Never wait for the tab's mutex here: its holder may be waiting for
    // this (the GUI) thread to run its widget calls.
    panel::startBackgroundWork([self = shared_from_this(), message] { self->refillKeys(message); });
}

// Waits for the mutex, unlike runListOperation, so the report of a changed key is not dropped. It
// must therefore run on a worker.
void KeysTab::refillKeys(int message) {
    std::lock_guard lock(mutex_);
    auto lists = currentLists();
    lists->clear({kCertificateList, kKeyList});
    fillKeys(*lists, lists->cryptoType());
    if (message == kKeyRenamedMessage && lists->selected(kKeyList) >= 0) {
        try {
            library_()->selectKey(lists->selectedItem(kKeyList));
        } catch (const BasicException&) {
            // Shown by the bridge.
        }
    }
}

void KeysTab::fillKeyStores(Lists& lists, bool remembered) {
    const std::string type = lists.cryptoType();
    json stores;
    // The remembered store is used on a reload, not on a type change, and each of the two kinds
    // has a setting of its own. The reply is an array with an entry for the one key asked, so it
    // can go into the store list as it stands.
    if (remembered && isCcomOrMessageProKeyStoreType(type)) {
        const std::string_view key = isCcomKeyStoreType(type)
                                         ? panel::settings::kUsedFileKeyStore
                                         : panel::settings::kUsedMessageProKeyStore;
        const json found = getUserProperties(json::array({std::string(key)}), true);
        if (!isEmptyValue(found) && found.is_array() && !isEmptyValue(found[0])) {
            stores = found;
        }
    }
    if (isEmptyValue(stores)) {
        stores = library_()->chooseKeyStore(type);
    }
    lists.setItems(kStoreList, isEmptyValue(stores) ? json::array() : stores);
}

void KeysTab::fillKeys(Lists& lists, const std::string& type) {
    // No store: nothing to ask the library for (an empty tab stays quiet).
    if (lists.selected(kStoreList) < 0) {
        lists.clear({kCertificateList, kKeyList});
        certificateKeys_.clear();
        return;
    }
    try {
        auto library = library_();
        library->setCurrentKeyStore(lists.selectedItem(kStoreList));
        const json keys = library->listKeys();
        lists.setItems(kKeyList, isEmptyValue(keys) ? json::array() : keys);
        const json certificates = library->listCertificates();
        const json shown = isEmptyValue(certificates) ? json::array() : certificates;
        lists.setItems(kCertificateList, shown);
        // Must come before the selection below, which looks certificates up in the map. The
        // certificate goes first: if certificates 1 and 2 belong to keys 2 and 1, certificate
        // index 0 moves the key list to index 1. The key chooses only when no certificate is
        // selected.
        mapCertificatesToKeys(*library, shown);
        if (!selectKeyForCertificate(lists)) {
            selectCertificateForKey(lists);
        }
    } catch (const std::exception&) {
        lists.clear({kCertificateList, kKeyList});
        if (!isCcomOrMessageProKeyStoreType(type)) {
            // A store that has gone (a token pulled out) leaves the list.
            const json stores = library_()->chooseKeyStore(type);
            lists.setItems(kStoreList, isEmptyValue(stores) ? json::array() : stores);
        }
    }
}

void KeysTab::mapCertificatesToKeys(SignerLibrary& library, const json& certificates) {
    certificateKeys_.clear();
    if (!certificates.is_array()) {
        return;
    }
    for (const json& certificate : certificates) {
        json key = library.setKeyByCertificate(certificate);
        // emplace keeps the first entry when a certificate comes twice.
        certificateKeys_.emplace(certificate, std::move(key));
    }
}

bool KeysTab::selectKeyForCertificate(Lists& lists) {
    const int32_t index = lists.selected(kCertificateList);
    if (index < 0) {
        return false;
    }
    const json certificate = itemAt(lists.items(kCertificateList), index);
    // at throws for a certificate that the map lacks, so the map and the certificate list have to
    // come from the same fill.
    const json& key = certificateKeys_.at(certificate);
    lists.select(kKeyList, indexOf(lists.items(kKeyList), key));
    return true;
}

bool KeysTab::selectCertificateForKey(Lists& lists) {
    const int32_t index = lists.selected(kKeyList);
    if (index < 0) {
        return false;
    }
    const json key = itemAt(lists.items(kKeyList), index);
    json certificate;
    // Without this check a null key would match a certificate whose own key is null. If several
    // certificates share a key, the first in the map's json order is taken, which need not be the
    // first in the list.
    if (!isEmptyValue(key)) {
        for (const auto& [candidate, itsKey] : certificateKeys_) {
            if (itsKey == key) {
                certificate = candidate;
                break;
            }
        }
    }
    lists.select(kCertificateList, indexOf(lists.items(kCertificateList), certificate));
    return true;
}

void KeysTab::finish(Lists& lists) {
    const std::string type = lists.cryptoType();
    lists.enable({kTokenButton}, isTokenKeyStoreType(type));
    lists.enable({kCertificateButton}, lists.selected(kCertificateList) >= 0);
    lists.enable({kKeyButton}, lists.selected(kKeyList) >= 0);
}

bool KeysTab::executeCommand(int32_t id) {
    try {
        runCommand(id);
    } catch (const BasicException& error) {
        if ((id == kCommandShowKeyInfo || id == kCommandShowTokenInfo) &&
            isDeviceMissingError(error)) {
            startReload();
        }
        // Others, and a second window of a kind, end without a further word.
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
    }
    return true;
}

void KeysTab::runCommand(int32_t id) {
    const auto lists = currentLists();
    switch (id) {
        case kCommandShowCertificate:
            if (lists->selected(kCertificateList) >= 0) {
                library_()->showCertificate(lists->selectedItem(kCertificateList));
            }
            break;
        case kCommandShowKeyInfo:
            if (lists->selected(kKeyList) >= 0) {
                json key = lists->selectedItem(kKeyList);
                auto library = library_();
                // publicKey takes no argument and speaks for the selected key, so selectKey comes
                // first. The result goes into a copy of the list's item, so the items in the list
                // stay equal to the values in certificateKeys_.
                library->selectKey(key);
                key["publicKey"] = library->publicKey();
                // The callback may outlive the tab, so it holds the tab weakly; a report that
                // comes after the tab has gone does nothing.
                std::weak_ptr<KeysTab> tab = weak_from_this();
                infoWindows_.key = windows_->openKeyInfo(key, false, [tab](int message) {
                    if (auto self = tab.lock()) {
                        self->onKeyListChanged(message);
                    }
                });
            }
            break;
        case kCommandShowTokenInfo:
            if (lists->selected(kStoreList) >= 0) {
                const json info = library_()->keyStoreInfo();
                if (!isEmptyValue(info)) {
                    infoWindows_.token = windows_->openTokenInfo(info, false);
                }
            }
            break;
        default:
            break;
    }
}

void KeysTab::closeInfoWindows() {
    infoWindows_.closeAll();
}
