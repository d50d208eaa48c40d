#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel/widgets/command.h"
#include "panel/widgets/host_controller.h"

// The screen's dots per inch, horizontally and vertically. Sizes and
// positions of the UI description are given at 96 and scaled to these.
struct ScreenDpi {
    int horizontal = 96;
    int vertical = 96;

    int scaleX(int value) const;
    int scaleY(int value) const;
};

// Records built from the UI description. Texts are UTF-8.
struct WindowInfo {
    std::string title;
    int32_t width = 0;
    int32_t height = 0;
    std::string className;
    int32_t updateTime = 0;
};

struct WidgetStyle {
    int32_t textSize = 0;
    int32_t textStyle = 0;
    int32_t fontStyle = 0;
};

struct WidgetInfo {
    int32_t width = 0;
    int32_t height = 0;
    int32_t x = 0;
    int32_t y = 0;
    // The message code of the text; empty when the text is no code, so that
    // retranslation leaves the text alone.
    std::string textKey;
    std::string text;
    // The tab page that shows the widget; -1 for none.
    int32_t tabIndex = -1;
    std::optional<WidgetStyle> style;
};

struct ButtonInfo {
    int32_t id = 0;
    int32_t commandId = 0;
    WidgetInfo info;
    std::shared_ptr<Command> command;
};

struct ComboboxInfo {
    int32_t id = 0;
    int32_t commandId = 0;
    WidgetInfo info;
    nlohmann::json values;
    std::shared_ptr<Command> command;
};

struct LabelInfo {
    int32_t id = 0;
    WidgetInfo info;
};

struct TabpanelInfo {
    int32_t id = 0;
    WidgetInfo info;
    std::vector<std::string> tabs;
};

struct MenuItemInfo {
    int32_t commandId = 0;
    std::string textKey;
};

// The display text of a text key: a "QSCP-" code (anywhere in the key) gives
// the panel catalogue's text with the product's name for "%1", a "QS-" code
// the library catalogue's text, anything else the empty text. An unknown
// code throws std::out_of_range "invalid map<K, T> key".
std::string translateText(const std::string& key);

namespace utils {

// The control panel's UI description: its three windows, their widgets and
// the tray menu, read from one JSON document. The document is read once; its
// descriptions are interpreted at each getter call, so an error inside one
// shows when it is first used. Use it on the GUI thread only.
class AppDataManager {
public:
    // What the texts that name the server's state are made from.
    struct StateSources {
        std::shared_ptr<HostController> host;
        std::shared_ptr<SignerLibraryBridge> library;
        // The host program's version, which "app_version" shows.
        std::function<std::string()> hostVersion;
    };

    // Reads the document at path. Any failure throws BasicException with
    // the text of "QSCP-006013".
    AppDataManager(const std::string& path, ScreenDpi dpi, StateSources sources);

    WindowInfo windowInfo() const;
    WindowInfo keyInfoWindowInfo() const;
    WindowInfo tokenInfoWindowInfo() const;
    // The tray menu's entries, without the start entry while the host runs
    // and without the stop entry while it does not.
    std::vector<MenuItemInfo> menuItems() const;
    // The main window's caption.
    std::string trayToolTip() const;

    std::vector<ButtonInfo> buttons() const;
    std::vector<ButtonInfo> checkboxes() const;
    std::vector<ComboboxInfo> comboboxes() const;
    std::vector<ButtonInfo> syslinks() const;
    std::vector<LabelInfo> labels() const;
    std::vector<LabelInfo> images() const;
    std::vector<TabpanelInfo> tabpanels() const;
    std::vector<ButtonInfo> keyInfoButtons() const;
    std::vector<LabelInfo> keyInfoLabels() const;
    std::vector<ButtonInfo> tokenInfoButtons() const;
    std::vector<LabelInfo> tokenInfoLabels() const;

private:
    WindowInfo readWindow(const nlohmann::json& description) const;
    WidgetInfo readWidget(const nlohmann::json& widget) const;
    ButtonInfo readButton(const nlohmann::json& element) const;
    LabelInfo readLabel(const nlohmann::json& element) const;
    std::vector<ButtonInfo> readButtons(const nlohmann::json& set, const char* kind) const;
    std::vector<LabelInfo> readLabels(const nlohmann::json& set, const char* kind) const;
    std::string serverStateText(const std::string& key) const;

    ScreenDpi dpi_;
    StateSources sources_;
    nlohmann::json window_;
    nlohmann::json menu_;
    nlohmann::json widgets_;
    nlohmann::json keyInfoWindow_;
    nlohmann::json keyInfoWidgets_;
    nlohmann::json tokenInfoWindow_;
    nlohmann::json tokenInfoWidgets_;
    // The host's state as first seen by a widget text; later values come
    // from the windows' refresh.
    mutable std::optional<HostStatus> serverState_;
};

}  // namespace utils
