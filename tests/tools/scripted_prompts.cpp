// Built only into the test copy of the signing library: PIN and password
// prompts, choosers and yes/no questions are answered from files instead of
// by a person, so end-to-end tests can work through the library as a page
// would.
//
// Prompts: the file is a JSON array; each element answers one dialog, in order: a
// text presses OK with that secret typed, null presses Cancel. It is named
// by the environment variable QUOLT_TEST_PROMPT_ANSWERS, else it is
// "prompt-answers.json" beside the library. It is read again at every
// prompt, so a test may write it at any time. An array of three texts fills
// the current, new and confirmation fields of a change dialog; answers already used stay
// used. A dialog with no answer left is closed (a cancel).
//
// Choosers and questions: the file named by QUOLT_TEST_DIALOG_ANSWERS, else
// "dialog-answers.json" beside the library, is a JSON array read the same
// way: a text is the path the next chooser returns ("" cancels), true or
// false the answer to the next question. With nothing left a chooser cancels
// and a question is answered no. An object {"path", "standUntil",
// "startedFile"} answers a chooser that is left standing (as the host shows
// its choosers): it makes "startedFile" once it stands, and answers with
// "path" once "standUntil" exists; one ended before that is a cancel.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/dialog-channel/dialog_process.h"
#include "platform/files/unique_fd.h"
#include "signer/testing/scripted_prompt_host.h"
#include "signer/testing/scripted_user_dialogs.h"
#include "signer/ui/prompt_dialog_host.h"

namespace {

std::string answersPath(const char* variable, const char* fileName) {
    if (const char* named = std::getenv(variable); named && *named) {
        return named;
    }
    return dialogs::ownFolder() + "/" + fileName;
}

std::string answersPath() {
    return answersPath("QUOLT_TEST_PROMPT_ANSWERS", "prompt-answers.json");
}

std::u16string toUtf16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

class AnswerFilePromptHost : public PromptDialogHost {
public:
    std::optional<std::u16string> run(const PromptRequest& request) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queueNewAnswers();
        }
        return script_.run(request);
    }

private:
    void queueNewAnswers() {
        std::ifstream in(answersPath());
        const nlohmann::json answers = nlohmann::json::parse(in, nullptr, false);
        if (!answers.is_array()) {
            return;
        }
        for (; used_ < answers.size(); ++used_) {
            const auto& answer = answers[used_];
            if (answer.is_array() && answer.size() == 3) {
                script_.pressOk(toUtf16(answer[0].get<std::string>()),
                                toUtf16(answer[1].get<std::string>()),
                                toUtf16(answer[2].get<std::string>()));
            } else if (answer.is_string()) {
                const std::u16string secret = toUtf16(answer.get<std::string>());
                script_.pressOk(secret, secret, secret);
            } else {
                script_.pressCancel();
            }
        }
    }

    std::mutex mutex_;
    size_t used_ = 0;
    ScriptedPromptHost script_;
};

// A chooser that stands until its release file exists, as a person takes
// their time; polled, since it stands in for a person.
class ReleasedChooser : public StandingDialog {
public:
    ReleasedChooser(std::string path, std::string release)
        : ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          path_(std::move(path)),
          release_(std::move(release)),
          watcher_([this] { watch(); }) {}
    ReleasedChooser(const ReleasedChooser&) = delete;
    ReleasedChooser& operator=(const ReleasedChooser&) = delete;
    ~ReleasedChooser() override { stop(); }

    int descriptor() const override { return ready_.get(); }
    std::string chosenPath() override {
        stop();
        return answered_ ? path_ : std::string();
    }
    bool answeredYes() override {
        stop();
        return answered_;
    }

private:
    void watch() {
        constexpr auto kPollInterval = std::chrono::milliseconds(20);
        while (!stopping_) {
            if (std::filesystem::exists(release_)) {
                answered_ = true;
                const uint64_t one = 1;
                (void)::write(ready_.get(), &one, sizeof(one));
                return;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    void stop() {
        stopping_ = true;
        if (watcher_.joinable()) {
            watcher_.join();
        }
    }

    UniqueFd ready_;
    std::string path_;
    std::string release_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> answered_{false};
    // Last: it watches the members above.
    std::thread watcher_;
};

class AnswerFileUserDialogs : public UserDialogs {
public:
    std::string showFileDialog(const FileDialogRequest& request) override {
        std::lock_guard<std::mutex> lock(choosing_);
        queueNewAnswers();
        (void)nextStanding();
        return script_.showFileDialog(request);
    }
    std::unique_ptr<StandingDialog> startFileDialog(const FileDialogRequest& request) override {
        std::lock_guard<std::mutex> lock(choosing_);
        queueNewAnswers();
        const std::optional<nlohmann::json> standing = nextStanding();
        std::string path = script_.showFileDialog(request);
        if (!standing) {
            return std::make_unique<ReleasedChooser>(std::move(path), "/");
        }
        if (const std::string started = standing->value("startedFile", ""); !started.empty()) {
            std::ofstream(started).flush();
        }
        return std::make_unique<ReleasedChooser>(std::move(path),
                                                 standing->value("standUntil", "/"));
    }
    std::string showFolderDialog(const std::string& startFolder, const std::string& title,
                                 const std::string& requester) override {
        std::lock_guard<std::mutex> lock(choosing_);
        queueNewAnswers();
        (void)nextStanding();
        return script_.showFolderDialog(startFolder, title, requester);
    }
    // Nobody closes a scripted window: it counts as closed once shown.
    void showCertificate(const Bytes& der, std::function<void()> closed) override {
        script_.showCertificate(der, {});
        if (closed) {
            closed();
        }
    }
    bool askYesNo(const std::string& caption, const std::string& text, QuestionType type) override {
        queueNewAnswers();
        return script_.askYesNo(caption, text, type);
    }

private:
    void queueNewAnswers() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ifstream in(answersPath("QUOLT_TEST_DIALOG_ANSWERS", "dialog-answers.json"));
        const nlohmann::json answers = nlohmann::json::parse(in, nullptr, false);
        if (!answers.is_array()) {
            return;
        }
        for (; used_ < answers.size(); ++used_) {
            const auto& answer = answers[used_];
            if (answer.is_string()) {
                script_.choose(answer.get<std::string>());
                choosers_.emplace_back(std::nullopt);
            } else if (answer.is_object()) {
                script_.choose(answer.value("path", ""));
                choosers_.emplace_back(answer);
            } else if (answer.is_boolean()) {
                script_.answer(answer.get<bool>());
            }
        }
    }

    // The next file chooser's standing answer, if it is one: taken with its
    // path (under choosing_), so that choosers at once keep them paired.
    std::optional<nlohmann::json> nextStanding() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (choosers_.empty()) {
            return std::nullopt;
        }
        std::optional<nlohmann::json> next = std::move(choosers_.front());
        choosers_.pop_front();
        return next;
    }

    std::mutex choosing_;
    std::mutex mutex_;
    size_t used_ = 0;
    std::deque<std::optional<nlohmann::json>> choosers_;
    ScriptedUserDialogs script_;
};

const bool installed = (installPromptDialogHost(std::make_shared<AnswerFilePromptHost>()),
                        installUserDialogs(std::make_shared<AnswerFileUserDialogs>()), true);

}  // namespace
