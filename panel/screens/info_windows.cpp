/*
 * Decides what the key and token information windows show and do, without drawing anything. The
 * field functions turn a JSON record into label texts, and the layout functions combine those with
 * the described labels and buttons into positions, sizes and enabled states. KeyInfoActions
 * carries out the key window's commands through the library, the desktop services and the hooks it
 * was given. The alias of the shown key is shared by the whole process under a mutex: a rename
 * stores it, and the rename command reads it back for the label.
 */
#include "panel/screens/info_windows.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "common/message_catalog.h"
#include "common/text_utils.h"
#include "panel/host/installation_registry.h"
#include "panel/net/signer_library.h"
#include "panel/screens/json_values.h"
#include "panel/widgets/desktop_services.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"

namespace {

using nlohmann::json;

constexpr int32_t kSystemIdLabel = 2;
constexpr int32_t kExternalIdLabel = 3;
constexpr int32_t kPublicKeyLabel = 7;
// These are widget ids, matched against the described buttons; the command ids that KeyInfoActions
// receives are separate numbers, 20 to 23.
constexpr int32_t kPasswordButton = 8;
constexpr int32_t kRenameButton = 9;
constexpr int32_t kCloseButton = 11;
constexpr const char* kPublicKeyCaption = "QSCP-009007";
// A 64-byte public key in hex pairs, 32 characters a line.
constexpr size_t kShortPublicKeyLength = 194;

// Guards shownAlias. The getter returns a copy made under the lock, so a caller never holds a
// reference that a rename could change.
std::mutex aliasMutex;
std::string shownAlias;

// Null gives the empty text, and a value that is no string is shown as its JSON text, so the
// number 5 reads "5".
std::string textOf(const json& record, const char* member) {
    const json value = screens::memberOf(record, member);
    if (value.is_null()) {
        return {};
    }
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Fractions are cut towards zero, 2.9 to "2" and -2.9 to "-2". Unsigned numbers are handled apart
// so that values above the int64_t range stay intact. A string or null reaches the last line,
// where the JSON library throws.
std::string decimalOf(const json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? "1" : "0";
    }
    if (value.is_number_float()) {
        return std::to_string(static_cast<int64_t>(std::trunc(value.get<double>())));
    }
    if (value.is_number_unsigned()) {
        return std::to_string(value.get<uint64_t>());
    }
    return std::to_string(value.get<int64_t>());
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// A record that is no object throws std::domain_error here; a missing member or one that is not a
// boolean throws the JSON library's own exception.
std::string yesNoText(const json& record, const char* member) {
    if (!record.is_object()) {
        throw std::domain_error(std::string("cannot use operator[] with a string argument with ") +
                                record.type_name());
    }
    return panelCatalog.textString(record.at(member).get<bool>() ? "QSCP-000007" : "QSCP-000008");
}

// With a scale of 1, a 400 by 300 window gets a frame at 10, 10 that is 400 - 20 - 16 = 364 wide
// and 300 - 10 - 80 = 210 high; the strip below it is left for the buttons.
FrameRect frameOf(const WindowInfo& window, const ScreenDpi& dpi) {
    const int32_t x = dpi.scaleX(10);
    const int32_t y = dpi.scaleY(10);
    return {x, y, window.width - 2 * x - dpi.scaleX(16), window.height - y - dpi.scaleY(80)};
}

}  // namespace

std::string currentKeyAlias() {
    std::lock_guard lock(aliasMutex);
    return shownAlias;
}

void setCurrentKeyAlias(const std::string& alias) {
    std::lock_guard lock(aliasMutex);
    shownAlias = alias;
}

// Only the system id is read with at(), so a record without it throws.
std::string keyFieldText(int32_t id, const json& key, int language) {
    switch (id) {
        case 1:
            return textOf(key, "keyAlias");
        case 2:
            return decimalOf(key.at("systemId"));
        case 3:
            return textOf(key, "externalKeyId");
        case 4:
            return textOf(key, "cryptoName");
        case 5: {
            const std::string name = textOf(key, "algName");
            return language == kLanguageRussian ? replacedAll(name, "GOST R", "ГОСТ Р") : name;
        }
        case 6:
            return textOf(key, "oid");
        case 7:
            return textOf(key, "publicKey");
        default:
            return {};
    }
}

std::string keyFieldText(int32_t id, const json& key) {
    return keyFieldText(id, key, currentLanguage());
}

std::string tokenFieldText(int32_t id, const json& record) {
    switch (id) {
        case 1:
            return textOf(record, "cryptoName");
        case 2:
            return textOf(record, "id");
        case 3:
            return yesNoText(record, "loginRequired");
        case 4:
            return yesNoText(record, "isUserPinDefault");
        case 5:
            return yesNoText(record, "isAdminPinLocked");
        case 6:
            return yesNoText(record, "isUserPinLocked");
        default:
            return {};
    }
}

InfoWindowLayout keyInfoLayout(const WindowInfo& window, const std::vector<LabelInfo>& labels,
                               const std::vector<ButtonInfo>& buttons, const json& key,
                               bool readOnly, const ScreenDpi& dpi, int language) {
    InfoWindowLayout layout;
    layout.frame = frameOf(window, dpi);
    // Signed change of height for the public key. Read-only is tested first because that view
    // drops the key, however long it is.
    int32_t extra = 0;
    if (readOnly) {
        extra = -dpi.scaleY(100);
    } else if (textOf(key, "publicKey").size() > kShortPublicKeyLength) {
        extra = dpi.scaleY(50);
    }
    // A system id 0 or a missing external id closes its row up, caption and
    // all: a caption left behind would sit under the next row's.
    std::vector<int32_t> closedRows;
    // A pass of its own, since every closed row must be known before any label moves. A row is
    // known by its y alone, which is how the caption goes together with its value.
    for (const LabelInfo& label : labels) {
        if (label.id == kSystemIdLabel || label.id == kExternalIdLabel) {
            const std::string text = keyFieldText(label.id, key, language);
            if (text.empty() || text == "0") {
                closedRows.push_back(label.info.y);
            }
        }
    }
    const auto rowClosed = [&closedRows](int32_t y) {
        return std::find(closedRows.begin(), closedRows.end(), y) != closedRows.end();
    };
    // Counts the closed rows above y. With a scale of 1 and rows 45 and 70 closed, a label at 95
    // moves up by 50 to 45, while one at 20 stays.
    const auto shiftAt = [&closedRows, &dpi](int32_t y) {
        const auto above = std::count_if(closedRows.begin(), closedRows.end(),
                                         [y](int32_t row) { return row < y; });
        return static_cast<int32_t>(above) * dpi.scaleY(25);
    };
    // The buttons and the bottom edges lie below the rows, so they move by the sum of all closed
    // rows.
    const int32_t shift = static_cast<int32_t>(closedRows.size()) * dpi.scaleY(25);
    for (LabelInfo label : labels) {
        // The caption is recognised by its text key and the value by its id; both must go, or one
        // would stay without the other.
        if (readOnly && (label.info.textKey == kPublicKeyCaption || label.id == kPublicKeyLabel)) {
            continue;
        }
        // Must come before y is changed below, because closedRows holds the described positions.
        if (rowClosed(label.info.y)) {
            continue;
        }
        const std::string text = keyFieldText(label.id, key, language);
        label.info.y -= shiftAt(label.info.y);
        if (label.id == kPublicKeyLabel) {
            label.info.height += extra;
        }
        // Captions have ids without a field, get an empty text here and so keep their own. For a
        // value, the text key is cleared so that only the record's text remains.
        if (!text.empty()) {
            label.info.text = text;
            label.info.textKey.clear();
        }
        layout.labels.push_back(std::move(label));
    }
    const std::string type = textOf(key, "cryptoType");
    for (ButtonInfo button : buttons) {
        if (readOnly && button.id != kCloseButton) {
            continue;
        }
        // A long key with one closed row moves the buttons by 50 - 25 = 25 down; a read-only
        // window with two closed rows moves them by -100 - 50 = -150.
        button.info.y += extra - shift;
        bool enabled = true;
        // The store type only enables or disables these two buttons; they keep their place in the
        // row.
        if (button.id == kPasswordButton) {
            enabled = !isCspKeyStoreType(type);
        } else if (button.id == kRenameButton) {
            enabled = isPlainKeyStoreType(type);
        }
        layout.buttons.push_back({std::move(button), enabled});
    }
    // The frame and the window change by the same amount as the buttons, so the distances between
    // them stay as described.
    layout.frame.height += extra - shift;
    layout.width = window.width;
    layout.height = window.height + extra - shift;
    return layout;
}

InfoWindowLayout tokenInfoLayout(const WindowInfo& window, const std::vector<LabelInfo>& labels,
                                 const std::vector<ButtonInfo>& buttons, const json& record,
                                 bool readOnly, const ScreenDpi& dpi) {
    InfoWindowLayout layout;
    layout.width = window.width;
    layout.height = window.height;
    layout.frame = frameOf(window, dpi);
    for (LabelInfo label : labels) {
        const std::string text = tokenFieldText(label.id, record);
        if (!text.empty()) {
            label.info.text = text;
            label.info.textKey.clear();
        }
        layout.labels.push_back(std::move(label));
    }
    // The buttons are picked by position, not by id, so their order in the description matters:
    // the second one is shown in both views.
    if (buttons.size() != 2) {
        throw std::invalid_argument("TokenInfoWindow: buttons count != 2");
    }
    if (!readOnly) {
        layout.buttons.push_back({buttons[0], true});
    }
    layout.buttons.push_back({buttons[1], true});
    return layout;
}

bool renameShownKey(SignerLibrary& library, const std::string& typed) {
    // Trimmed once, so the library and the shown alias get the same text. A refusal returns before
    // the current alias is touched.
    const std::string alias = utils::trim(typed);
    if (!library.renameKey(alias)) {
        return false;
    }
    setCurrentKeyAlias(alias);
    return true;
}

KeyInfoActions::KeyInfoActions(LibraryAccess library, std::shared_ptr<DesktopServices> desktop,
                               Hooks hooks)
    : library_(std::move(library)), desktop_(std::move(desktop)), hooks_(std::move(hooks)) {}

bool KeyInfoActions::executeCommand(int32_t id) {
    switch (id) {
        case 20:
            library_()->changeKeyPassword();
            break;
        case 21:
            // When the dialog answers true the current alias is already the new one, so the label
            // can take it from there. A cancelled dialog changes nothing and tells nobody.
            if (hooks_.renameDialog()) {
                hooks_.notifyOwner(kKeyRenamedMessage);
                hooks_.showAlias(currentKeyAlias());
            }
            break;
        case 22:
            if (desktop_->askYesNo(std::string(panel::kMessageBoxCaption),
                                   panelCatalog.textString("QSCP-010006"), MessageKind::Warning)) {
                // If deleteKey throws, the owner is not told and the window stays open. The owner
                // is told before the close, while the window still exists.
                library_()->deleteKey();
                hooks_.notifyOwner(kKeyDeletedMessage);
                hooks_.close();
            }
            break;
        case 23:
            hooks_.close();
            break;
        default:
            break;
    }
    return false;
}
