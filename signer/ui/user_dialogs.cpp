/*
 * Gives back-ends whose windows block until answered the started-window interface, and holds the
 * process's one installed back-end. The default start methods run the blocking call first and wrap
 * its finished result in a StandingDialog whose descriptor is readable from birth, so a watcher
 * wakes at once. The back-end sits in a shared pointer under a mutex, and callers get their own
 * copy of that pointer.
 */
#include "signer/ui/user_dialogs.h"

#include <sys/eventfd.h>

#include <mutex>
#include <stdexcept>

namespace {

std::mutex dialogsMutex;
std::shared_ptr<UserDialogs> currentDialogs;

// An answer that was there from the start.
class AnsweredDialog : public StandingDialog {
public:
    // eventfd with an initial count of 1 polls as readable straight away. ready_ is declared
    // first, so the descriptor is made before the answer is stored.
    AnsweredDialog(std::string path, bool yes)
        : ready_(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)), path_(std::move(path)), yes_(yes) {
        if (!ready_.valid()) {
            throw std::runtime_error("no descriptor for a window's answer");
        }
    }
    int descriptor() const override { return ready_.get(); }
    std::string chosenPath() override { return path_; }
    bool answeredYes() override { return yes_; }

private:
    UniqueFd ready_;
    std::string path_;
    bool yes_;
};

}  // namespace

std::unique_ptr<StandingDialog> UserDialogs::startFileDialog(const FileDialogRequest& request) {
    // The argument is evaluated first, so this blocks until the user has answered; false merely
    // fills the question's slot.
    return std::make_unique<AnsweredDialog>(showFileDialog(request), false);
}

std::unique_ptr<StandingDialog> UserDialogs::startFolderDialog(const std::string& startFolder,
                                                               const std::string& title,
                                                               const std::string& requester) {
    return std::make_unique<AnsweredDialog>(showFolderDialog(startFolder, title, requester), false);
}

std::unique_ptr<StandingDialog> UserDialogs::startQuestion(const std::string& caption,
                                                           const std::string& text,
                                                           QuestionType type) {
    return std::make_unique<AnsweredDialog>(std::string(), askYesNo(caption, text, type));
}

UniqueFd UserDialogs::leaveCertificate(const Bytes& der) {
    showCertificate(der, nullptr);
    return UniqueFd();
}

void installUserDialogs(std::shared_ptr<UserDialogs> dialogs) {
    std::lock_guard<std::mutex> lock(dialogsMutex);
    // Whoever took the old back-end earlier keeps it alive through their own pointer.
    currentDialogs = std::move(dialogs);
}

std::shared_ptr<UserDialogs> installedUserDialogs() {
    std::lock_guard<std::mutex> lock(dialogsMutex);
    return currentDialogs;
}

std::shared_ptr<UserDialogs> requireUserDialogs() {
    // The check and the caller's later use share this one copy, so a concurrent install cannot
    // come between them.
    auto dialogs = installedUserDialogs();
    if (dialogs == nullptr) {
        throw std::logic_error("The desktop windows are not available in this build");
    }
    return dialogs;
}
