#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "platform/files/unique_fd.h"

// The door to the desktop's choosers, the yes/no question and the
// certificate window: the desktop back-end, or a scripted one in tests.

// One entry of a chooser's file-type list (UTF-8): the name shown and the
// pattern ("*.dat"; several joined with ";").
struct DialogFilter {
    std::string text;
    std::string pattern;
    bool operator==(const DialogFilter&) const = default;
};

struct FileDialogRequest {
    std::string title;
    std::vector<DialogFilter> filters;
    // Preset name and start folder; empty: none, the chooser's own choice.
    std::string fileName;
    std::string startFolder;
    bool save = false;
    bool fileMustExist = false;
    bool overwritePrompt = false;
    // The web origin that asks, which the chooser names as the prompts do;
    // empty for the control panel.
    std::string requester;
};

// The question's icon.
enum class QuestionType : int { kError = 0, kWarning = 1, kInformation = 2 };

// A chooser or question that was started and stands while nobody waits for
// it: whoever runs the request watches its descriptor and lets go of its
// thread meanwhile. Each answer is read once.
class StandingDialog {
public:
    virtual ~StandingDialog() = default;
    // Readable once the window answered or ended.
    virtual int descriptor() const = 0;
    // The chooser's path; "" when the user cancelled, or when no answer has
    // come (the caller gave up waiting: the window is closed).
    virtual std::string chosenPath() = 0;
    // The question's answer; false as for chosenPath.
    virtual bool answeredYes() = 0;
};

class UserDialogs {
public:
    virtual ~UserDialogs() = default;
    // The chosen path (POSIX, UTF-8), or "" when the user cancelled.
    virtual std::string showFileDialog(const FileDialogRequest& request) = 0;
    // The chosen folder, or "". An empty start folder starts in the user's
    // home folder; requester as for the file chooser.
    virtual std::string showFolderDialog(const std::string& startFolder, const std::string& title,
                                         const std::string& requester) = 0;
    // Opens the certificate window and returns at once; the window stays
    // until the user closes it, and then closed runs (on a thread of its
    // own). Bytes that are no certificate show nothing.
    virtual void showCertificate(const Bytes& der, std::function<void()> closed) = 0;
    // True when the user answered yes.
    virtual bool askYesNo(const std::string& caption, const std::string& text,
                          QuestionType type) = 0;

    // The same windows, started and left standing. A back-end that cannot
    // leave a window standing answers at once, through the calls above.
    virtual std::unique_ptr<StandingDialog> startFileDialog(const FileDialogRequest& request);
    virtual std::unique_ptr<StandingDialog> startFolderDialog(const std::string& startFolder,
                                                              const std::string& title,
                                                              const std::string& requester);
    virtual std::unique_ptr<StandingDialog> startQuestion(const std::string& caption,
                                                          const std::string& text,
                                                          QuestionType type);
    // Opens the certificate window for good and hands over the descriptor
    // that hangs up when the user closes it; an invalid one when the back-end
    // keeps its windows itself (then as showCertificate without a callback).
    virtual UniqueFd leaveCertificate(const Bytes& der);
};

// None is installed at load (the shipped library installs the desktop's).
void installUserDialogs(std::shared_ptr<UserDialogs> dialogs);
std::shared_ptr<UserDialogs> installedUserDialogs();
// The installed back-end; std::logic_error when there is none.
std::shared_ptr<UserDialogs> requireUserDialogs();
