#include "signer/ui/desktop_dialogs.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "common/code_pages.h"
#include "common/filesys.h"
#include "common/message_catalog.h"
#include "common/text_utils.h"
#include "platform/dialog-channel/dialog_process.h"
#include "platform/dialog-channel/ending_notice.h"
#include "signer/records/request_site.h"
#include "signer/ui/prompt_limits.h"

namespace {

using dialogs::DialogProcess;
using dialogs::Message;

constexpr const char* kWindowTitle = "QUOLT Signer";
// How long a program that was told to end may take before it is killed.
constexpr int kEndTimeoutMs = 2000;
// How long a window that waits for nobody's answer may take to say it is
// shown before it counts as one that cannot be shown: far above any start on
// a loaded machine, only a program that hangs reaches it.
constexpr int kWindowStartTimeoutMs = 60 * 1000;
// How often the confirmation window's owner looks at its operation: the
// window closes within this time of the operation's end.
constexpr int kConfirmationPollMs = 100;

bool russian() {
    return libraryMessages.language() == 0;
}

// Why no window could be shown or answered, in the user's language.
[[noreturn]] void noDesktop() {
    throw DesktopUnavailable(libraryMessages.textString("QS-003024"));
}

[[noreturn]] void displayFailed(const std::string& display) {
    throw DesktopUnavailable(libraryMessages.formatText("QS-003025", display));
}

[[noreturn]] void windowEnded(const std::string& display) {
    throw DesktopUnavailable(libraryMessages.formatText("QS-003026", display));
}

[[noreturn]] void serviceEnding() {
    throw DesktopUnavailable(libraryMessages.textString("QS-003027"));
}

int timeoutMs(std::chrono::milliseconds time) {
    return static_cast<int>(
        std::min<std::chrono::milliseconds::rep>(time.count(), std::numeric_limits<int>::max()));
}

// One window: the program started with the request; its answers read with
// the failures of the desktop turned into DesktopUnavailable.
class Conversation {
public:
    // A window that a thread waits on for the user's answer ends when the
    // request's caller goes; one that follows a device, one left standing
    // (whoever holds it watches the caller) and one that stays on its own
    // (detached) do not.
    enum class Life { kAnswered, kFollowsDevice, kStanding, kDetached };

    Conversation(const std::string& program, const Message& request, Life life = Life::kAnswered)
        : display_(desktopDisplay()),
          callerGone_(life == Life::kAnswered ? callerGoneDescriptor() : -1) {
        if (display_.empty()) {
            noDesktop();
        }
        if (dialogs::endingAnnounced()) {
            serviceEnding();
        }
        try {
            process_ = std::make_unique<DialogProcess>(program, life == Life::kDetached);
        } catch (const dialogs::ProgramNotStarted& e) {
            throw DesktopUnavailable(e.what());
        }
        if (!dialogs::sendMessage(process_->socket(), request)) {
            receive();  // the program has ended: tell why
            windowEnded(display_);
        }
    }

    // The next answer; nothing when timeoutMs ran out first.
    std::optional<Message> receive(int timeoutMs = -1) {
        if (!answerOrEnd(timeoutMs)) {
            return std::nullopt;
        }
        std::optional<Message> message;
        try {
            message = dialogs::receiveMessage(process_->socket(), timeoutMs);
        } catch (const dialogs::PeerGone&) {
            windowEnded(display_);
        }
        if (message && message->verb == dialogs::verb::kDisplayFailed) {
            displayFailed(message->text(0).empty() ? display_ : message->text(0));
        }
        return message;
    }

    // The next answer, which must be one of the verbs.
    Message answer(std::initializer_list<std::string_view> expected) {
        std::optional<Message> message = answerWithin(expected, -1);
        if (!message) {
            windowEnded(display_);
        }
        return std::move(*message);
    }

    // The same, or nothing when timeoutMs ran out first.
    std::optional<Message> answerWithin(std::initializer_list<std::string_view> expected,
                                        int timeoutMs) {
        std::optional<Message> message = receive(timeoutMs);
        if (!message) {
            return message;
        }
        for (std::string_view verbText : expected) {
            if (message->verb == verbText) {
                return message;
            }
        }
        windowEnded(display_);
    }

    // The answer the user gives within the answer time; when none came, the
    // window is closed and nothing returned: every window ends, as its
    // cancel would, for it holds a request of its page while it stands.
    std::optional<Message> answerInTime(std::initializer_list<std::string_view> expected,
                                        std::chrono::seconds answerTime) {
        std::optional<Message> message = answerWithin(expected, timeoutMs(answerTime));
        if (!message) {
            tell(dialogs::verb::kClose);
            end();
        }
        return message;
    }

    void tell(const char* verbText, std::vector<std::string> texts = {}) {
        dialogs::sendMessage(process_->socket(), Message(verbText, std::move(texts)));
    }

    void end() { process_->finish(kEndTimeoutMs); }

    // Waits for the program to say something; false when timeoutMs ran out
    // first, or when the request's caller has gone (callerLeft): the window
    // then ends as if nobody had answered, which is its cancel. When the process that
    // shows the window ends meanwhile, the window closes and its request
    // fails instead of waiting for a user whose answer nobody would take any
    // more.
    bool answerOrEnd(int timeoutMs) {
        const int notice = dialogs::endingNotice();
        if (notice < 0 && callerGone_ < 0) {
            return true;
        }
        pollfd entries[] = {
            {process_->socket(), POLLIN, 0}, {notice, POLLIN, 0}, {callerGone_, POLLIN, 0}};
        int ready = 0;
        do {
            ready = ::poll(entries, 3, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready > 0 && (entries[1].revents & POLLIN) != 0) {
            tell(dialogs::verb::kClose);
            end();
            serviceEnding();
        }
        if (ready > 0 && (entries[2].revents & POLLIN) != 0) {
            callerLeft_ = true;
            return false;
        }
        return ready != 0;
    }

    // True once the window ended because the request's caller had gone.
    bool callerLeft() const { return callerLeft_; }

    UniqueFd releaseChannel() { return process_->releaseSocket(); }
    int socket() const { return process_->socket(); }

private:
    std::string display_;
    int callerGone_;
    bool callerLeft_ = false;
    std::unique_ptr<DialogProcess> process_;
};

Message promptMessage(const PromptRequest& request) {
    const PromptDialogTexts& texts = promptDialogTexts(request.kind);
    std::vector<std::string> parts(dialogs::kPromptTextCount);
    parts[dialogs::kPromptTitle] = kWindowTitle;
    parts[dialogs::kPromptHeader] = promptHeader(request);
    parts[dialogs::kPromptName] = request.name;
    for (size_t field = 0; field < texts.fieldLabels.size(); ++field) {
        if (texts.fieldLabels[field] != nullptr) {
            parts[dialogs::kPromptLabel1 + field] =
                libraryMessages.textString(texts.fieldLabels[field]);
        }
    }
    parts[dialogs::kPromptOk] = libraryMessages.textString(kPromptOkText);
    parts[dialogs::kPromptCancel] = libraryMessages.textString(kPromptCancelText);
    parts[dialogs::kPromptFieldLimit] = std::to_string(kPromptFieldLimit);
    return Message(dialogs::verb::kPrompt, std::move(parts));
}

// A chooser or question that stands while nobody waits for it; read once
// its descriptor is readable, or when its holder gives up waiting.
class DesktopStandingDialog : public StandingDialog {
public:
    DesktopStandingDialog(const std::string& program, const Message& request)
        : window_(program, request, Conversation::Life::kStanding) {}

    int descriptor() const override { return window_.socket(); }

    std::string chosenPath() override {
        const std::optional<Message> chosen = answerNow(dialogs::verb::kChosen);
        return chosen ? chosen->text(0) : std::string();
    }

    bool answeredYes() override {
        const std::optional<Message> answer = answerNow(dialogs::verb::kAnswer);
        return answer && answer->text(0) == "yes";
    }

private:
    // The answer that came, or nothing: the window is closed either way,
    // and the service's end is said as such.
    std::optional<Message> answerNow(std::string_view verb) {
        if (dialogs::endingAnnounced()) {
            window_.tell(dialogs::verb::kClose);
            window_.end();
            serviceEnding();
        }
        std::optional<Message> message = window_.answerWithin({verb}, 0);
        if (!message) {
            window_.tell(dialogs::verb::kClose);
        }
        window_.end();
        return message;
    }

    Conversation window_;
};

Message fileDialogMessage(const FileDialogRequest& request) {
    std::vector<std::string> texts(dialogs::kFileFirstFilter);
    texts[dialogs::kFileTitle] = request.title;
    texts[dialogs::kFileName] = request.fileName;
    texts[dialogs::kFileFolder] = request.startFolder;
    texts[dialogs::kFileMustExist] = request.fileMustExist ? "1" : "0";
    texts[dialogs::kFileOverwritePrompt] = request.overwritePrompt ? "1" : "0";
    texts[dialogs::kFileRequester] = requesterLine(request.requester);
    for (const DialogFilter& filter : request.filters) {
        texts.push_back(filter.text);
        texts.push_back(filter.pattern);
    }
    return Message(request.save ? dialogs::verb::kSaveFile : dialogs::verb::kOpenFile, texts);
}

Message folderDialogMessage(const std::string& startFolder, const std::string& title,
                            const std::string& requester) {
    const std::string start = startFolder.empty() ? filesys::userProfilePath() : startFolder;
    return Message(dialogs::verb::kFolder, {title, start, requesterLine(requester)});
}

Message questionMessage(const std::string& caption, const std::string& text, QuestionType type) {
    return Message(dialogs::verb::kQuestion,
                   {caption, text, std::to_string(static_cast<int>(type))});
}

// The chooser's path, or "" when the user cancelled or nobody chose in time.
std::string chosenIn(Conversation& window) {
    const std::optional<Message> chosen =
        window.answerInTime({dialogs::verb::kChosen}, promptAnswerTime());
    if (!chosen) {
        return std::string();
    }
    window.end();
    return chosen->text(0);
}

}  // namespace

std::string desktopDisplay() {
    return dialogs::environmentDisplay();
}

std::optional<std::u16string> DesktopPromptHost::run(const PromptRequest& request) {
    const std::chrono::seconds answerTime = promptAnswerTime();
    Conversation window(program_, promptMessage(request));
    for (;;) {
        const std::optional<Message> press =
            window.answerInTime({dialogs::verb::kOk, dialogs::verb::kCancel}, answerTime);
        if (!press) {
            if (window.callerLeft()) {
                throw PromptCallerLeft();
            }
            throw PromptUnanswered(answerTime);
        }
        if (press->verb == dialogs::verb::kCancel) {
            window.end();
            return std::nullopt;
        }
        PromptFields fields = fieldsOfDialog(
            request.kind, {utils::utf8ToUtf16(press->text(0)), utils::utf8ToUtf16(press->text(1)),
                           utils::utf8ToUtf16(press->text(2))});
        const PromptSubmission submission = submitPrompt(request, fields);
        std::optional<std::u16string> result;
        if (submission.outcome == PromptSubmission::Outcome::kAccepted) {
            result = fields[1];
        }
        for (std::u16string& field : fields) {
            utils::wipe(field);
        }
        if (submission.outcome != PromptSubmission::Outcome::kRejected) {
            window.tell(dialogs::verb::kClose);
            window.end();
            return result;
        }
        window.tell(dialogs::verb::kRejected,
                    {submission.error, submission.clearFirstField ? "1" : "0"});
    }
}

void DesktopConfirmationHost::show(ConfirmationKind kind, const std::string& requester,
                                   const std::function<bool()>& closeRequested) {
    Conversation window(program_,
                        Message(dialogs::verb::kConfirmation,
                                {kind == ConfirmationKind::kKeyDeletion ? "delete" : "access",
                                 russian() ? "ru" : "en", requesterLine(requester)}),
                        Conversation::Life::kFollowsDevice);
    // The device waits for its button on its own terms, and the picture
    // with it: it tells the user what the device waits for.
    while (!closeRequested()) {
        window.receive(kConfirmationPollMs);
    }
    window.tell(dialogs::verb::kClose);
    window.end();
}

std::string DesktopUserDialogs::showFileDialog(const FileDialogRequest& request) {
    Conversation window(program_, fileDialogMessage(request));
    return chosenIn(window);
}

std::string DesktopUserDialogs::showFolderDialog(const std::string& startFolder,
                                                 const std::string& title,
                                                 const std::string& requester) {
    Conversation window(program_, folderDialogMessage(startFolder, title, requester));
    return chosenIn(window);
}

std::unique_ptr<StandingDialog> DesktopUserDialogs::startFileDialog(
    const FileDialogRequest& request) {
    return std::make_unique<DesktopStandingDialog>(program_, fileDialogMessage(request));
}

std::unique_ptr<StandingDialog> DesktopUserDialogs::startFolderDialog(
    const std::string& startFolder, const std::string& title, const std::string& requester) {
    return std::make_unique<DesktopStandingDialog>(
        program_, folderDialogMessage(startFolder, title, requester));
}

std::unique_ptr<StandingDialog> DesktopUserDialogs::startQuestion(const std::string& caption,
                                                                  const std::string& text,
                                                                  QuestionType type) {
    return std::make_unique<DesktopStandingDialog>(program_, questionMessage(caption, text, type));
}

UniqueFd DesktopUserDialogs::leaveCertificate(const Bytes& der) {
    Conversation window(program_,
                        Message(dialogs::verb::kCertificate, {std::string(der.begin(), der.end())}),
                        Conversation::Life::kDetached);
    // The window waits for nobody's answer, so the answer time does not
    // bound its start: a busy machine may take longer to show it than the
    // user is given to answer a prompt.
    if (!window.answerWithin({dialogs::verb::kShown}, kWindowStartTimeoutMs)) {
        window.tell(dialogs::verb::kClose);
        window.end();
        windowEnded(desktopDisplay());
    }
    // The window keeps its end of the channel until the user closes it: the
    // channel's end tells when. It stays for as long as the user wants it.
    UniqueFd channel = window.releaseChannel();
    window.end();
    return channel;
}

void DesktopUserDialogs::showCertificate(const Bytes& der, std::function<void()> closed) {
    UniqueFd channel = leaveCertificate(der);
    if (!channel.valid() || !closed) {
        if (closed) {
            closed();
        }
        return;
    }
    std::thread([channel = std::move(channel), closed = std::move(closed)] {
        dialogs::waitForPeerEnd(channel.get());
        closed();
    }).detach();
}

bool DesktopUserDialogs::askYesNo(const std::string& caption, const std::string& text,
                                  QuestionType type) {
    Conversation window(program_, questionMessage(caption, text, type));
    const std::optional<Message> answer =
        window.answerInTime({dialogs::verb::kAnswer}, promptAnswerTime());
    if (!answer) {
        return false;
    }
    window.end();
    return answer->text(0) == "yes";
}

void installDesktopDialogs(const std::string& program) {
    installPromptDialogHost(std::make_shared<DesktopPromptHost>(program));
    installConfirmationWindowHost(std::make_shared<DesktopConfirmationHost>(program));
    installUserDialogs(std::make_shared<DesktopUserDialogs>(program));
}
