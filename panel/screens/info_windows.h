#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel/widgets/ui_description.h"

class DesktopServices;
class SignerLibrary;

// The signing library as the panel reaches it: loaded, or tried again, on
// each call.
using LibraryAccess = std::function<std::shared_ptr<SignerLibrary>()>;

// What the key and token information windows show and do, apart from what
// draws them.

// What a key-information window tells its owner after a change of the key
// list.
inline constexpr int kKeyDeletedMessage = 0x402;
inline constexpr int kKeyRenamedMessage = 0x403;

// The alias of the key that the last built key-information window shows;
// the rename dialog shows it and replaces it with the new alias.
std::string currentKeyAlias();
void setCurrentKeyAlias(const std::string& alias);

// The text a key-information label shows for the key record: 1 "keyAlias",
// 2 "systemId" in decimal (must exist), 3 "externalKeyId", 4 "cryptoName",
// 5 "algName" ("GOST R" as "ГОСТ Р" in Russian), 6 "oid", 7 "publicKey";
// other ids the empty text.
std::string keyFieldText(int32_t id, const nlohmann::json& key, int language);
// The same in the panel's current language.
std::string keyFieldText(int32_t id, const nlohmann::json& key);

// The text a token-information label shows for the key-store record: 1
// "cryptoName", 2 "id", 3 to 6 the PIN states as the catalogue's yes or no;
// other ids the empty text. A record that is no object or a missing or
// non-boolean state throws.
std::string tokenFieldText(int32_t id, const nlohmann::json& record);

struct FrameRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// An information window as placed: its size, the sunken frame behind the
// fields, the labels with their texts and the buttons with their state.
struct InfoWindowLayout {
    int32_t width = 0;
    int32_t height = 0;
    FrameRect frame;
    std::vector<LabelInfo> labels;
    struct Button {
        ButtonInfo info;
        bool enabled = true;
    };
    std::vector<Button> buttons;
};

// The key window: rows of a missing external id or a system id 0 close up
// by 25 pixels each, a public key over 194 characters gets 50 more, a
// read-only window has no public key and only button 11 and is 100 shorter.
// Sizes are the description's pixels scaled as it scales them.
InfoWindowLayout keyInfoLayout(const WindowInfo& window, const std::vector<LabelInfo>& labels,
                               const std::vector<ButtonInfo>& buttons, const nlohmann::json& key,
                               bool readOnly, const ScreenDpi& dpi, int language);

// The token window: exactly two buttons (std::invalid_argument otherwise),
// the first left out of a read-only window.
InfoWindowLayout tokenInfoLayout(const WindowInfo& window, const std::vector<LabelInfo>& labels,
                                 const std::vector<ButtonInfo>& buttons,
                                 const nlohmann::json& record, bool readOnly, const ScreenDpi& dpi);

// Renames the shown key to the typed alias without the bytes 0x01 to 0x20
// around it; on success the alias becomes the current one. False when the
// library refused (the bridge has shown why).
bool renameShownKey(SignerLibrary& library, const std::string& typed);

// The key window's commands: 20 change the password, 21 rename (through
// the dialog), 22 delete after a question, 23 close.
class KeyInfoActions {
public:
    struct Hooks {
        // Runs the rename dialog; true when it ended with a renamed key.
        std::function<bool()> renameDialog;
        // Tells the owner (kKeyDeletedMessage, kKeyRenamedMessage).
        std::function<void(int)> notifyOwner;
        std::function<void()> close;
        // Shows the alias in label 1.
        std::function<void(const std::string&)> showAlias;
    };

    KeyInfoActions(LibraryAccess library, std::shared_ptr<DesktopServices> desktop, Hooks hooks);

    // Always false.
    bool executeCommand(int32_t id);

private:
    LibraryAccess library_;
    std::shared_ptr<DesktopServices> desktop_;
    Hooks hooks_;
};

// An open information window as a tab keeps it.
class InfoWindow {
public:
    virtual ~InfoWindow() = default;
    // False once the user (or close) closed it.
    virtual bool isOpen() const = 0;
    // Closes it as its close box does; nothing when it is closed.
    virtual void close() = 0;
};

// The information windows a tab keeps open, one of each kind.
struct OpenInfoWindows {
    std::shared_ptr<InfoWindow> key;
    std::shared_ptr<InfoWindow> token;

    // Closes and forgets both.
    void closeAll() {
        for (auto* window : {&token, &key}) {
            if (*window) {
                (*window)->close();
                window->reset();
            }
        }
    }
};

// Builds and shows the information windows of the tabs, on the GUI thread.
// A second window of a kind while one is open: BasicException with the
// text of "QSCP-006009".
class InfoWindowFactory {
public:
    using KeyListChanged = std::function<void(int)>;

    virtual ~InfoWindowFactory() = default;
    virtual std::shared_ptr<InfoWindow> openKeyInfo(const nlohmann::json& key, bool readOnly,
                                                    KeyListChanged onKeyListChanged) = 0;
    virtual std::shared_ptr<InfoWindow> openTokenInfo(const nlohmann::json& record,
                                                      bool readOnly) = 0;
};
