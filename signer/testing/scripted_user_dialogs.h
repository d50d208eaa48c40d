#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "signer/ui/user_dialogs.h"

// A chooser, question and certificate back-end that plays a script: each
// chooser takes the next queued path ("" is a cancel), each question the
// next queued answer (no when none is left). It keeps what every window was
// asked to show.
class ScriptedUserDialogs : public UserDialogs {
public:
    struct FolderRequest {
        std::string startFolder;
        std::string title;
        std::string requester;
    };
    struct Question {
        std::string caption;
        std::string text;
        QuestionType type;
    };

    void choose(std::string path);
    void answer(bool yes);

    std::string showFileDialog(const FileDialogRequest& request) override;
    std::string showFolderDialog(const std::string& startFolder, const std::string& title,
                                 const std::string& requester) override;
    // The window stays until closeCertificateWindows.
    void showCertificate(const Bytes& der, std::function<void()> closed) override;
    bool askYesNo(const std::string& caption, const std::string& text, QuestionType type) override;

    std::vector<FileDialogRequest> fileDialogs() const;
    std::vector<FolderRequest> folderDialogs() const;
    std::vector<Bytes> certificates() const;
    void closeCertificateWindows();
    std::vector<Question> questions() const;

private:
    std::string nextPath();

    mutable std::mutex mutex_;
    std::deque<std::string> paths_;
    std::deque<bool> answers_;
    std::vector<FileDialogRequest> fileDialogs_;
    std::vector<FolderRequest> folderDialogs_;
    std::vector<Bytes> certificates_;
    std::vector<std::function<void()>> openCertificates_;
    std::vector<Question> questions_;
};
