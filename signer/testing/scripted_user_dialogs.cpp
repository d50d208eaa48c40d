/*
 * Answers file, folder and yes/no requests from two queues filled in advance, and logs each
 * request so that it can be read back later. File and folder choosers draw from the same path
 * queue, so paths must be queued in the order the choosers will open. Certificate windows have no
 * scripted answer: their callbacks are kept until closeCertificateWindows runs them. One mutex
 * guards all of this state.
 */
#include "signer/testing/scripted_user_dialogs.h"

void ScriptedUserDialogs::choose(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.push_back(std::move(path));
}

void ScriptedUserDialogs::answer(bool yes) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(yes);
}

// The caller must already hold mutex_. Locking it again here would hang, because std::mutex is not
// recursive.
std::string ScriptedUserDialogs::nextPath() {
    if (paths_.empty()) {
        return "";
    }
    std::string path = std::move(paths_.front());
    paths_.pop_front();
    return path;
}

std::string ScriptedUserDialogs::showFileDialog(const FileDialogRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    fileDialogs_.push_back(request);
    return nextPath();
}

std::string ScriptedUserDialogs::showFolderDialog(const std::string& startFolder,
                                                  const std::string& title,
                                                  const std::string& requester) {
    std::lock_guard<std::mutex> lock(mutex_);
    folderDialogs_.push_back({startFolder, title, requester});
    return nextPath();
}

void ScriptedUserDialogs::showCertificate(const Bytes& der, std::function<void()> closed) {
    std::lock_guard<std::mutex> lock(mutex_);
    certificates_.push_back(der);
    openCertificates_.push_back(std::move(closed));
}

void ScriptedUserDialogs::closeCertificateWindows() {
    std::vector<std::function<void()>> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap empties the member under the lock, so a callback is run at most once. The calls
        // come after the lock is released, so a callback may use this object again.
        open.swap(openCertificates_);
    }
    for (const auto& closed : open) {
        if (closed) {
            closed();
        }
    }
}

bool ScriptedUserDialogs::askYesNo(const std::string& caption, const std::string& text,
                                   QuestionType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    questions_.push_back({caption, text, type});
    // The question is already logged, so one that finds no answer still shows up in questions().
    if (answers_.empty()) {
        return false;
    }
    const bool yes = answers_.front();
    answers_.pop_front();
    return yes;
}

std::vector<FileDialogRequest> ScriptedUserDialogs::fileDialogs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileDialogs_;
}

std::vector<ScriptedUserDialogs::FolderRequest> ScriptedUserDialogs::folderDialogs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return folderDialogs_;
}

std::vector<Bytes> ScriptedUserDialogs::certificates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return certificates_;
}

std::vector<ScriptedUserDialogs::Question> ScriptedUserDialogs::questions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return questions_;
}
