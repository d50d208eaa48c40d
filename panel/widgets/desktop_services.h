#pragma once

#include <memory>
#include <string>

// The user's answer to the offer of an update.
enum class UpdateChoice { InstallNow, RemindLater, DontAskAgain };

// A progress window of one transfer, shown while the transfer runs on
// another thread. Every call may come from any thread and never waits for
// the GUI thread; the Cancel button only sets a flag the transfer reads.
class ProgressWindow {
public:
    virtual ~ProgressWindow() = default;
    virtual void setText(const std::string& text) = 0;
    virtual void setPercent(int percent) = 0;
    // From now on the close box only closes the window and Cancel is off.
    virtual void disableCancel() = 0;
    // For work whose length is not known: the bar moves to and fro until the
    // window closes.
    virtual void showBusy() = 0;
    virtual bool cancelRequested() const = 0;
    virtual void close() = 0;
};

// The icon of a message box.
enum class MessageKind { Error = 0, Warning = 1, Information = 2 };

// What the panel asks of the desktop besides its windows: message boxes
// (no owner window, brought to the front), yes/no questions, opening a
// folder or a link in the user's programs, and the mail link.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;

    virtual void showMessage(const std::string& caption, const std::string& text,
                             MessageKind kind) = 0;
    // A message box about a folder, file or link the user may need in
    // another program (one that could not be opened, a file just written):
    // besides OK it offers to copy path to the clipboard.
    virtual void showPathMessage(const std::string& caption, const std::string& text,
                                 MessageKind kind, const std::string& path) = 0;
    // True when the user answers Yes.
    virtual bool askYesNo(const std::string& caption, const std::string& text,
                          MessageKind kind) = 0;
    // Opens a folder in the file manager; false when that fails. Waits for
    // the desktop's opener to end, which may take seconds or last as long
    // as the program it started: never on the GUI thread.
    virtual bool openPath(const std::string& path) = 0;
    // False when nothing on the desktop shows folders (no file manager), so
    // that openPath would fail or start something else; quick.
    virtual bool canShowFolders() { return true; }
    // Opens a link in the default browser; false when that fails. Waits
    // like openPath.
    virtual bool openUrl(const std::string& url) = 0;
    // The desktop entry of the default mail program ("xdg-mime query default
    // x-scheme-handler/mailto"); empty when none is set.
    virtual std::string defaultMailClient() = 0;
    // Hands a "mailto:" link to the mail program ("xdg-email").
    virtual bool openMailLink(const std::string& link) = 0;
    // Asks for a user name and password, with a "remember" check box. On
    // confirmation fills the three outputs and answers true; a cancelled
    // prompt leaves them as they were. The dialog's own copies are wiped.
    virtual bool promptCredentials(const std::string& message, const std::string& caption,
                                   std::string& user, std::string& password, bool& remember) = 0;
    // The update offer: "Install now", "Remind me later" (also Escape and
    // the close box) or "Don't ask anymore".
    virtual UpdateChoice askInstallUpdate(const std::string& caption, const std::string& text) = 0;
    // Opens a progress window with a bar at 0, text and a Cancel button.
    virtual std::unique_ptr<ProgressWindow> openProgressWindow(const std::string& caption,
                                                               const std::string& text) = 0;
};
