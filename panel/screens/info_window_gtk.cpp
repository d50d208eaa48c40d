/*
 * Builds the key and token information windows with GTK from layouts computed elsewhere. A factory
 * call constructs a window, whose constructor works out the layout, passes its size to the base
 * class and then has build add the frame, labels and buttons; only then is the window shown.
 * Button commands arrive in executeCommand, which the key window passes on to its KeyInfoActions
 * and the token window handles itself. The hooks given to KeyInfoActions lead back into the
 * window, to run the dialog, change the alias label or close.
 */
#include "panel/screens/info_window_gtk.h"

#include <algorithm>

#include "panel/host/installation_registry.h"
#include "panel/net/signer_library.h"
#include "panel/widgets/gtk_gui_call.h"
#include "panel/widgets/gtk_widgets.h"
#include "panel/widgets/ui_description.h"

namespace {

using nlohmann::json;

constexpr int32_t kAliasLabel = 1;

// Closed rows, a long key or a read-only view change the size, so the layout's size replaces the
// description's before the base class gets the info.
WindowInfo sized(WindowInfo info, const InfoWindowLayout& layout) {
    info.width = layout.width;
    info.height = layout.height;
    return info;
}

InfoWindowLayout keyLayout(const InfoWindowSources& sources, const json& key, bool readOnly) {
    return keyInfoLayout(
        sources.description->keyInfoWindowInfo(), sources.description->keyInfoLabels(),
        sources.description->keyInfoButtons(), key, readOnly, sources.dpi, currentLanguage());
}

InfoWindowLayout tokenLayout(const InfoWindowSources& sources, const json& record, bool readOnly) {
    return tokenInfoLayout(sources.description->tokenInfoWindowInfo(),
                           sources.description->tokenInfoLabels(),
                           sources.description->tokenInfoButtons(), record, readOnly, sources.dpi);
}

// Both an empty function and a null answer give a window without an owner.
GtkWindow* ownerOf(const InfoWindowSources& sources) {
    return sources.owner ? sources.owner() : nullptr;
}

constexpr int kLeastButtonGap = 6;

// The description places the buttons for other fonts: GTK's come out wider
// and would overlap. The row keeps its order, its right edge and its gap,
// each button gets at least its natural width, and the window widens when
// the row needs more room than its left margin leaves.
void spreadButtonRow(GtkWidget* window, GtkWidget* fixed,
                     std::vector<std::pair<GtkWidget*, WidgetInfo>> row, int leftMargin) {
    if (row.empty()) {
        return;
    }
    // The gap is measured between neighbours and the buttons are placed by index, so the row must
    // run from left to right first.
    std::sort(row.begin(), row.end(),
              [](const auto& a, const auto& b) { return a.second.x < b.second.x; });
    // The widest gap found between two neighbours is used for the whole row, and never less than
    // 6.
    int gap = kLeastButtonGap;
    for (size_t i = 1; i < row.size(); ++i) {
        gap = std::max(gap, row[i].second.x - (row[i - 1].second.x + row[i - 1].second.width));
    }
    int right = 0;
    for (const auto& [button, info] : row) {
        right = std::max(right, info.x + info.width);
    }
    std::vector<int> widths;
    int needed = 0;
    for (const auto& [button, info] : row) {
        int natural = 0;
        gtk_widget_get_preferred_width(button, nullptr, &natural);
        widths.push_back(std::max(info.width, natural));
        // The gap is added from the second button on, so n buttons count n - 1 gaps.
        needed += widths.back() + (widths.size() > 1 ? gap : 0);
    }
    // Two buttons 100 wide at x 10 and 120 have gap 10 and right edge 220. If both need 130, the
    // row takes 270; with a left margin of 10 the shift is 10 + 270 - 220 = 60, and the buttons
    // land at 10 and 150.
    const int shift = std::max(0, leftMargin + needed - right);
    int x = right + shift;
    // Placed from the right edge leftwards, so spare room stays on the left. The index is
    // unsigned, so it is tested before it is lowered and the loop ends after 0.
    for (size_t i = row.size(); i-- > 0;) {
        x -= widths[i];
        gtk_widget_set_size_request(row[i].first, widths[i], row[i].second.height);
        gtk_fixed_move(GTK_FIXED(fixed), row[i].first, x, row[i].second.y);
        x -= gap;
    }
    // The window grows by as much as the right edge moved, which keeps the margin to the right of
    // the row.
    if (shift > 0) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(window), &width, &height);
        gtk_window_resize(GTK_WINDOW(window), width + shift, height);
    }
}

}  // namespace

GtkInfoWindow::GtkInfoWindow(const WindowInfo& info, const InfoWindowLayout& layout,
                             GtkWindow* owner)
    : GtkWindowImp(sized(info, layout), owner) {}

// The handle is null until the window is created. The flag is atomic, so it can be read on another
// thread than the one that destroys the window.
bool GtkInfoWindow::isOpen() const {
    return handle() != nullptr && !closed_.load();
}

void GtkInfoWindow::close() {
    destroy();
}

void GtkInfoWindow::onDestroyed() {
    closed_.store(true);
    unregisterClass();
}

// The derived constructors call this from their bodies, when their own members already exist. On
// failure the exception goes on to the caller, so no half-built window object is left.
void GtkInfoWindow::build(const InfoWindowLayout& layout) {
    try {
        create();
        gui::call([&] {
            GtkWidget* frame = gtk_frame_new(nullptr);
            gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
            gtk_widget_set_size_request(frame, layout.frame.width, layout.frame.height);
            gtk_fixed_put(GTK_FIXED(fixedArea()), frame, layout.frame.x, layout.frame.y);
            gtk_widget_show(frame);
        });
        // Labels are copied because the layout is const and their text is changed here.
        for (LabelInfo label : layout.labels) {
            // Lines of the public key come with Windows line ends.
            label.info.text.erase(std::remove(label.info.text.begin(), label.info.text.end(), '\r'),
                                  label.info.text.end());
            addLabel(label);
        }
        std::vector<std::pair<GtkWidget*, WidgetInfo>> row;
        for (const auto& button : layout.buttons) {
            ButtonInfo info = button.info;
            info.command = std::make_shared<Command>(info.commandId);
            addButton(info);
            getWidget(info.id)->enable(button.enabled);
            // A widget that is not a GtkPanelWidget has no handle to measure or move, so it stays
            // out of the row.
            if (auto added = std::dynamic_pointer_cast<GtkPanelWidget>(getWidget(info.id))) {
                row.emplace_back(added->handle(), info.info);
            }
        }
        // Runs after the loop, because the gap, right edge and total width depend on all the
        // buttons.
        gui::call([&] { spreadButtonRow(handle(), fixedArea(), std::move(row), layout.frame.x); });
    } catch (...) {
        // A window that was not built frees its class for the next one.
        destroy();
        unregisterClass();
        throw;
    }
}

KeyInfoWindow::KeyInfoWindow(const InfoWindowSources& sources, const json& key, bool readOnly,
                             InfoWindowFactory::KeyListChanged onKeyListChanged)
    : KeyInfoWindow(sources, keyLayout(sources, key, readOnly), std::move(onKeyListChanged)) {
    // Set only after the delegated constructor has built the window, so a failed build leaves the
    // previous alias current.
    setCurrentKeyAlias(keyFieldText(kAliasLabel, key));
}

KeyInfoWindow::KeyInfoWindow(const InfoWindowSources& sources, const InfoWindowLayout& layout,
                             InfoWindowFactory::KeyListChanged onKeyListChanged)
    : GtkInfoWindow(sources.description->keyInfoWindowInfo(), layout, ownerOf(sources)),
      actions_(sources.library, sources.desktop,
               KeyInfoActions::Hooks{
                   [this, library = sources.library] {
                       // The local pointer keeps the library alive for as long as the modal dialog
                       // runs. The accessor is captured by copy, since sources is only a reference
                       // to the caller's object.
                       auto bridge = library();
                       return runRenameKeyDialog(GTK_WINDOW(handle()), *bridge);
                   },
                   [onKeyListChanged](int message) {
                       if (onKeyListChanged) {
                           onKeyListChanged(message);
                       }
                   },
                   [this] { destroy(); },
                   [this](const std::string& alias) { getWidget(kAliasLabel)->setText(alias); }}) {
    build(layout);
}

bool KeyInfoWindow::executeCommand(int32_t id) {
    return actions_.executeCommand(id);
}

TokenInfoWindow::TokenInfoWindow(const InfoWindowSources& sources, const json& record,
                                 bool readOnly)
    : TokenInfoWindow(sources, tokenLayout(sources, record, readOnly)) {}

TokenInfoWindow::TokenInfoWindow(const InfoWindowSources& sources, const InfoWindowLayout& layout)
    : GtkInfoWindow(sources.description->tokenInfoWindowInfo(), layout, ownerOf(sources)),
      library_(sources.library) {
    build(layout);
}

// Command 26 asks for the library at the moment of the press, so none is needed to open the
// window. Other ids do nothing.
bool TokenInfoWindow::executeCommand(int32_t id) {
    if (id == 26) {
        library_()->changePin();
    } else if (id == 27) {
        destroy();
    }
    return false;
}

std::shared_ptr<InfoWindow> GtkInfoWindowFactory::openKeyInfo(const json& key, bool readOnly,
                                                              KeyListChanged onKeyListChanged) {
    // The call returns the finished window, so the lambda has run before this method ends and can
    // take the arguments by reference. If construction throws, show is not reached.
    return gui::call([&] {
        auto window =
            std::make_shared<KeyInfoWindow>(sources_, key, readOnly, std::move(onKeyListChanged));
        window->show();
        return std::shared_ptr<InfoWindow>(window);
    });
}

std::shared_ptr<InfoWindow> GtkInfoWindowFactory::openTokenInfo(const json& record, bool readOnly) {
    return gui::call([&] {
        auto window = std::make_shared<TokenInfoWindow>(sources_, record, readOnly);
        window->show();
        return std::shared_ptr<InfoWindow>(window);
    });
}
