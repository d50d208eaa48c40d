#pragma once

#include "panel/widgets/desktop_services.h"

// The panel's message boxes as GTK dialogs without an owner window, kept
// above the others and waited for; folders, links and mail through the
// desktop's xdg-utils. Callable from any thread: the boxes run on the GUI
// thread and the caller waits for the answer.
class GtkDesktop : public DesktopServices {
public:
    void showMessage(const std::string& caption, const std::string& text,
                     MessageKind kind) override;
    // The message box with a "Copy path" button that puts the path on the
    // clipboard and closes the box.
    void showPathMessage(const std::string& caption, const std::string& text, MessageKind kind,
                         const std::string& path) override;
    bool askYesNo(const std::string& caption, const std::string& text, MessageKind kind) override;
    bool openPath(const std::string& path) override;
    bool canShowFolders() override;
    bool openUrl(const std::string& url) override;
    std::string defaultMailClient() override;
    bool openMailLink(const std::string& link) override;
    // A modal dialog: message, user name, password (hidden), "remember".
    bool promptCredentials(const std::string& message, const std::string& caption,
                           std::string& user, std::string& password, bool& remember) override;
    // A modal dialog with "Install now", "Remind me later" and "Don't ask
    // anymore".
    UpdateChoice askInstallUpdate(const std::string& caption, const std::string& text) override;
    // A window of its own (not modal: the GUI thread keeps running), driven
    // from the transfer's thread without waiting.
    std::unique_ptr<ProgressWindow> openProgressWindow(const std::string& caption,
                                                       const std::string& text) override;
};
