#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "panel/screens/info_windows.h"
#include "panel/widgets/gtk_window.h"

class DesktopServices;
class SignerLibrary;

namespace utils {
class AppDataManager;
}

// What the information windows are built from.
struct InfoWindowSources {
    std::shared_ptr<const utils::AppDataManager> description;
    ScreenDpi dpi;
    LibraryAccess library;
    std::shared_ptr<DesktopServices> desktop;
    // The owner of the windows (the panel window); may answer null.
    std::function<GtkWindow*()> owner;
};

// An information window on the GTK back-end: a fixed-size window of its
// class over a sunken frame; closing it frees the class for the next one.
class GtkInfoWindow : public GtkWindowImp, public InfoWindow {
public:
    GtkInfoWindow(const WindowInfo& info, const InfoWindowLayout& layout, GtkWindow* owner);

    bool isOpen() const override;
    void close() override;
    void onDestroyed() override;

protected:
    // Creates the window with the frame, labels and buttons of the layout.
    void build(const InfoWindowLayout& layout);

private:
    std::atomic<bool> closed_{false};
};

// The key-information window of a key record; read-only from the sessions
// tab.
class KeyInfoWindow : public GtkInfoWindow {
public:
    KeyInfoWindow(const InfoWindowSources& sources, const nlohmann::json& key, bool readOnly,
                  InfoWindowFactory::KeyListChanged onKeyListChanged);

    bool executeCommand(int32_t id) override;

private:
    KeyInfoWindow(const InfoWindowSources& sources, const InfoWindowLayout& layout,
                  InfoWindowFactory::KeyListChanged onKeyListChanged);

    KeyInfoActions actions_;
};

// The token-information window of a key-store record.
class TokenInfoWindow : public GtkInfoWindow {
public:
    TokenInfoWindow(const InfoWindowSources& sources, const nlohmann::json& record, bool readOnly);

    bool executeCommand(int32_t id) override;

private:
    TokenInfoWindow(const InfoWindowSources& sources, const InfoWindowLayout& layout);

    LibraryAccess library_;
};

// Runs the modal rename dialog (class "QS_RENAME_KEY") over parent: the
// logo, the current alias and an entry of at most 60 characters. Accept
// renames the key and ends it; a refused name leaves it open. True when
// the key was renamed.
bool runRenameKeyDialog(GtkWindow* parent, SignerLibrary& library);

class GtkInfoWindowFactory : public InfoWindowFactory {
public:
    explicit GtkInfoWindowFactory(InfoWindowSources sources) : sources_(std::move(sources)) {}

    std::shared_ptr<InfoWindow> openKeyInfo(const nlohmann::json& key, bool readOnly,
                                            KeyListChanged onKeyListChanged) override;
    std::shared_ptr<InfoWindow> openTokenInfo(const nlohmann::json& record, bool readOnly) override;

private:
    InfoWindowSources sources_;
};
