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
// and a question is answered no.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/dialog-channel/dialog_process.h"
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

class AnswerFileUserDialogs : public UserDialogs {
public:
    std::string showFileDialog(const FileDialogRequest& request) override {
        queueNewAnswers();
        return script_.showFileDialog(request);
    }
    std::string showFolderDialog(const std::string& startFolder, const std::string& title,
                                 const std::string& requester) override {
        queueNewAnswers();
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
            } else if (answer.is_boolean()) {
                script_.answer(answer.get<bool>());
            }
        }
    }

    std::mutex mutex_;
    size_t used_ = 0;
    ScriptedUserDialogs script_;
};

const bool installed = (installPromptDialogHost(std::make_shared<AnswerFilePromptHost>()),
                        installUserDialogs(std::make_shared<AnswerFileUserDialogs>()), true);

}  // namespace
