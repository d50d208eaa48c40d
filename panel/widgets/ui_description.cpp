/*
 * Turns the JSON description of the panel's windows into plain records with scaled sizes and
 * display texts. The constructor parses the file and keeps its sub-documents; the widget getters
 * interpret them anew at each call, going through readList and then readButton or readLabel, which
 * both end in readWidget. There a text key is tried first as a message code and, if that gives
 * nothing, as the name of a server state value or as literal text. The widget getters share one
 * cached host status, filled by the first text that is no code.
 */
#include "panel/widgets/ui_description.h"

#include <cstdint>
#include <fstream>

#include "common/basic_exception.h"
#include "common/message_catalog.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"
#include "panel/widgets/server_texts.h"

namespace {

// value × dpi / 96, rounded half away from zero.
int scaleBy(int value, int dpi) {
    // Widened before multiplying, so a large coordinate times the dpi cannot overflow int.
    const int64_t product = static_cast<int64_t>(value) * dpi;
    const int64_t half = 48;
    // Integer division truncates toward zero, so the half must carry the product's sign. 7 at 144
    // dpi gives 1008, then 1056 / 96 = 11 (exactly 10.5 before rounding); -7 gives -11.
    return static_cast<int>(product >= 0 ? (product + half) / 96 : (product - half) / 96);
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// A null element of a widget or menu array fails with the JSON library's own
// "cannot get value".
void requireValue(const nlohmann::json& element) {
    if (element.is_null()) {
        // Dereferencing the begin iterator of a null value throws invalid_iterator. Without this
        // step a null element would fail later with the different message of a failed key lookup.
        static_cast<void>(*element.cbegin());
    }
}

// The pointer refers into the set and is valid only as long as the set is. A set that is no object
// finds nothing, so it also gives nullptr.
const nlohmann::json* kindArray(const nlohmann::json& set, const char* kind) {
    const auto found = set.find(kind);
    return found == set.end() ? nullptr : &*found;
}

// The records of one widget kind in file order; none when the set lacks the
// kind.
template <typename Record, typename ReadOne>
std::vector<Record> readList(const nlohmann::json& set, const char* kind, ReadOne readOne) {
    std::vector<Record> result;
    if (const nlohmann::json* elements = kindArray(set, kind)) {
        for (const nlohmann::json& element : *elements) {
            requireValue(element);
            // An element that throws abandons the whole list; the records already read are not
            // returned.
            result.push_back(readOne(element));
        }
    }
    return result;
}

}  // namespace

int ScreenDpi::scaleX(int value) const {
    return scaleBy(value, horizontal);
}

int ScreenDpi::scaleY(int value) const {
    return scaleBy(value, vertical);
}

std::string translateText(const std::string& key) {
    // Tested before the library prefix because a key may contain both, as "QS-QSCP-000001" does.
    // The whole key is looked up, not just the part from the prefix on.
    if (contains(key, panel::kPanelCodePrefix)) {
        return panelText(key.c_str());
    }
    if (contains(key, panel::kLibraryCodePrefix)) {
        // The library keeps its "QS-" codes in two families.
        try {
            return libraryMessages.textString(key.c_str());
        } catch (const std::out_of_range&) {
            // Tried only when the first family lacks the code. If this one lacks it too, its
            // out_of_range reaches the caller.
            return baseMessages.textString(key.c_str());
        }
    }
    // The empty result tells readWidget that the key is no message code.
    return {};
}

namespace utils {

using nlohmann::json;
namespace key = panel::uikey;

AppDataManager::AppDataManager(const std::string& path, ScreenDpi dpi, StateSources sources)
    : dpi_(dpi), sources_(std::move(sources)) {
    // An unreadable file, bad JSON and a missing section all end in the same exception, and the
    // original error text is dropped. The sections' contents are not examined here.
    try {
        std::ifstream in(path, std::ios::binary);
        // One value; whatever follows it is not examined.
        json document;
        in >> document;
        window_ = document.at(key::kWindow);
        menu_ = document.at(key::kMenu);
        widgets_ = document.at(key::kWidgets);
        keyInfoWindow_ = document.at(key::kKeyInfoWindow);
        keyInfoWidgets_ = document.at(key::kKeyInfoWidgets);
        tokenInfoWindow_ = document.at(key::kTokenInfoWindow);
        tokenInfoWidgets_ = document.at(key::kTokenInfoWidgets);
    } catch (const std::exception&) {
        throw BasicException(0, panelCatalog.textString("QSCP-006013"));
    }
}

// The title and the size object are required, while a missing x, y, class name or update time
// falls back to zero or empty. The title is left as its text key, not translated.
WindowInfo AppDataManager::readWindow(const json& description) const {
    WindowInfo info;
    info.title = description.at(key::kTitle).get<std::string>();
    const json& size = description.at(key::kSize);
    info.width = dpi_.scaleX(size.value(key::kX, 0));
    info.height = dpi_.scaleY(size.value(key::kY, 0));
    info.className = description.value(key::kClassName, std::string());
    info.updateTime = description.value(key::kUpdateTime, 0);
    return info;
}

WindowInfo AppDataManager::windowInfo() const {
    return readWindow(window_);
}

WindowInfo AppDataManager::keyInfoWindowInfo() const {
    return readWindow(keyInfoWindow_);
}

WindowInfo AppDataManager::tokenInfoWindowInfo() const {
    return readWindow(tokenInfoWindow_);
}

std::vector<MenuItemInfo> AppDataManager::menuItems() const {
    std::vector<MenuItemInfo> items;
    const json* entries = kindArray(menu_, key::kItems);
    if (entries == nullptr) {
        return items;
    }
    for (const json& entry : *entries) {
        requireValue(entry);
        MenuItemInfo item;
        item.commandId = entry.value(key::kCommandId, 0);
        item.textKey = entry.value(key::kText, std::string());
        // The host is asked live here, not through the cached serverState_, so the menu follows
        // starts and stops. Only the start and stop entries touch the host at all.
        if (item.commandId == kCommandStartHost && sources_.host->isHostRunning()) {
            continue;
        }
        if (item.commandId == kCommandStopHost && !sources_.host->isHostRunning()) {
            continue;
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::string AppDataManager::trayToolTip() const {
    // The title goes straight to the panel catalogue, so unlike a widget's text it must be a code
    // found there; literal text is not passed through.
    return panelText(window_.at(key::kTitle).get<std::string>().c_str());
}

std::string AppDataManager::serverStateText(const std::string& textKey) const {
    // One snapshot serves uptime, address and status, so the three agree with each other. It is
    // taken for any text that is no code, even a literal one, so such a text needs a host in the
    // sources.
    if (!serverState_) {
        serverState_ = sources_.host->status();
    }
    if (textKey == "time") {
        return serverState_->uptime;
    }
    if (textKey == "address") {
        return localServerLinkText(serverState_->port);
    }
    if (textKey == "status") {
        return serverStatusText(serverState_->running);
    }
    if (textKey == "app_version") {
        return sources_.hostVersion();
    }
    if (textKey == "install_id") {
        return sources_.library->clientIdText();
    }
    if (textKey == "lib_version") {
        return sources_.library->libraryVersion();
    }
    // Any other key is its own display text: "Hello" shows as "Hello".
    return textKey;
}

WidgetInfo AppDataManager::readWidget(const json& widget) const {
    WidgetInfo info;
    const json& disposition = widget.at(key::kDisposition);
    const json& size = disposition.at(key::kSize);
    info.width = dpi_.scaleX(size.value(key::kX, 0));
    info.height = dpi_.scaleY(size.value(key::kY, 0));
    const json& position = disposition.at(key::kPosition);
    info.x = dpi_.scaleX(position.value(key::kX, 0));
    info.y = dpi_.scaleY(position.value(key::kY, 0));
    info.textKey = widget.value(key::kText, std::string());
    info.text = translateText(info.textKey);
    // The key is needed for the lookup and cleared only afterwards. An empty key keeps
    // refreshDisplayText from replacing a state value or literal text with the empty translation.
    if (info.text.empty()) {
        info.text = serverStateText(info.textKey);
        info.textKey.clear();
    }
    // Required, although the record has a default: a widget without it throws out_of_range.
    info.tabIndex = widget.at(key::kTabIndex).get<int32_t>();
    if (const auto style = widget.find(key::kStyle); style != widget.end()) {
        // The text size is scaled by the horizontal dpi; the two style numbers are taken unscaled.
        info.style =
            WidgetStyle{dpi_.scaleX(style->value(key::kTextSize, 0)),
                        style->value(key::kTextStyle, 0), style->value(key::kFontStyle, 0)};
    }
    return info;
}

// Both numbers are required, unlike a menu entry's command number. The command pointer stays null
// here and is left for the caller to attach.
ButtonInfo AppDataManager::readButton(const json& element) const {
    ButtonInfo button;
    button.id = element.at(key::kId).get<int32_t>();
    button.commandId = element.at(key::kCommandId).get<int32_t>();
    button.info = readWidget(element);
    return button;
}

LabelInfo AppDataManager::readLabel(const json& element) const {
    LabelInfo label;
    label.id = element.at(key::kId).get<int32_t>();
    label.info = readWidget(element);
    return label;
}

std::vector<ButtonInfo> AppDataManager::readButtons(const json& set, const char* kind) const {
    return readList<ButtonInfo>(set, kind,
                                [this](const json& element) { return readButton(element); });
}

std::vector<LabelInfo> AppDataManager::readLabels(const json& set, const char* kind) const {
    return readList<LabelInfo>(set, kind,
                               [this](const json& element) { return readLabel(element); });
}

std::vector<ButtonInfo> AppDataManager::buttons() const {
    return readButtons(widgets_, key::kButtons);
}

std::vector<ButtonInfo> AppDataManager::checkboxes() const {
    return readButtons(widgets_, key::kCheckboxes);
}

std::vector<ButtonInfo> AppDataManager::syslinks() const {
    return readButtons(widgets_, key::kSyslinks);
}

std::vector<ComboboxInfo> AppDataManager::comboboxes() const {
    // Read as a button first, as the common fields are the same. The values are required but
    // copied as uninterpreted JSON, so an error in their form does not show here.
    return readList<ComboboxInfo>(widgets_, key::kComboboxes, [this](const json& element) {
        const ButtonInfo button = readButton(element);
        return ComboboxInfo{button.id, button.commandId, button.info, element.at(key::kValues),
                            nullptr};
    });
}

std::vector<LabelInfo> AppDataManager::labels() const {
    return readLabels(widgets_, key::kLabels);
}

std::vector<LabelInfo> AppDataManager::images() const {
    return readLabels(widgets_, key::kImages);
}

std::vector<TabpanelInfo> AppDataManager::tabpanels() const {
    return readList<TabpanelInfo>(widgets_, key::kTabpanels, [this](const json& element) {
        const LabelInfo label = readLabel(element);
        TabpanelInfo tabpanel{label.id, label.info, {}};
        // The tab texts are kept as written, without translation, and a tab that is no string
        // throws type_error.
        for (const json& tab : element.at(key::kTabs)) {
            tabpanel.tabs.push_back(tab.get<std::string>());
        }
        return tabpanel;
    });
}

// The key and token windows are read for buttons and labels only; other kinds in their sets have
// no getter and are passed over.
std::vector<ButtonInfo> AppDataManager::keyInfoButtons() const {
    return readButtons(keyInfoWidgets_, key::kButtons);
}

std::vector<LabelInfo> AppDataManager::keyInfoLabels() const {
    return readLabels(keyInfoWidgets_, key::kLabels);
}

std::vector<ButtonInfo> AppDataManager::tokenInfoButtons() const {
    return readButtons(tokenInfoWidgets_, key::kButtons);
}

std::vector<LabelInfo> AppDataManager::tokenInfoLabels() const {
    return readLabels(tokenInfoWidgets_, key::kLabels);
}

}  // namespace utils
