#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "signer/ui/confirmation_window.h"
#include "signer/ui/prompt_dialog_host.h"
#include "signer/ui/user_dialogs.h"

// The desktop back-ends: every window is one run of the dialog program,
// started with the environment of the calling process and spoken to over a
// socket pair while the calling thread waits. The typed secrets cross only
// that socket and are wiped after use.

// No window can be shown: no desktop, a display that cannot be opened, a
// program that cannot start or that died. The text, in the interface
// language, names the display.
class DesktopUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The display the windows go to: DISPLAY, else WAYLAND_DISPLAY; "" when the
// process has neither.
std::string desktopDisplay();

class DesktopPromptHost : public PromptDialogHost {
public:
    explicit DesktopPromptHost(std::string program) : program_(std::move(program)) {}
    std::optional<std::u16string> run(const PromptRequest& request) override;

private:
    std::string program_;
};

class DesktopConfirmationHost : public ConfirmationWindowHost {
public:
    explicit DesktopConfirmationHost(std::string program) : program_(std::move(program)) {}
    // The picture stands for as long as the device waits for its button.
    void show(ConfirmationKind kind, const std::string& requester,
              const std::function<bool()>& closeRequested) override;

private:
    std::string program_;
};

class DesktopUserDialogs : public UserDialogs {
public:
    explicit DesktopUserDialogs(std::string program) : program_(std::move(program)) {}
    std::string showFileDialog(const FileDialogRequest& request) override;
    std::string showFolderDialog(const std::string& startFolder, const std::string& title,
                                 const std::string& requester) override;
    void showCertificate(const Bytes& der, std::function<void()> closed) override;
    bool askYesNo(const std::string& caption, const std::string& text, QuestionType type) override;
    std::unique_ptr<StandingDialog> startFileDialog(const FileDialogRequest& request) override;
    std::unique_ptr<StandingDialog> startFolderDialog(const std::string& startFolder,
                                                      const std::string& title,
                                                      const std::string& requester) override;
    std::unique_ptr<StandingDialog> startQuestion(const std::string& caption,
                                                  const std::string& text,
                                                  QuestionType type) override;
    UniqueFd leaveCertificate(const Bytes& der) override;

private:
    std::string program_;
};

// Installs the three back-ends with the dialog program at this path.
void installDesktopDialogs(const std::string& program);
