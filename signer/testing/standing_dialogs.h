#pragma once

// For tests: choosers, questions and prompts that stand on the desktop until
// the test lets them go, so that it can see what other requests do meanwhile.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "signer/testing/scripted_user_dialogs.h"
#include "signer/ui/prompt_dialog_host.h"

class StandingUserDialogs : public ScriptedUserDialogs {
public:
    std::string showFolderDialog(const std::string&, const std::string&,
                                 const std::string&) override {
        stand();
        return "";
    }
    bool askYesNo(const std::string&, const std::string&, QuestionType) override {
        stand();
        return true;
    }

    // True once count windows stand at the same time (at most 10 s).
    bool waitStanding(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return standing_ == count; });
    }
    void closeAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }

private:
    void stand() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++standing_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return closing_; });
        --standing_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int standing_ = 0;
    bool closing_ = false;
};

// Prompts of one web origin stand until the test answers them; every other
// prompt is answered at once with the secret. Counts the prompts each origin
// was shown.
class StandingPromptHost : public PromptDialogHost {
public:
    StandingPromptHost(std::string standingOrigin, std::u16string secret)
        : standingOrigin_(std::move(standingOrigin)), secret_(std::move(secret)) {}

    std::optional<std::u16string> run(const PromptRequest& request) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++shown_[request.requester];
        if (request.requester == standingOrigin_ && !answerAll_) {
            ++standing_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return answer_.has_value(); });
            const bool cancel = !*answer_;
            answer_.reset();
            --standing_;
            if (cancel) {
                return std::nullopt;
            }
        }
        lock.unlock();
        const PromptSubmission submission = submitPrompt(request, {secret_, secret_, secret_});
        if (submission.outcome != PromptSubmission::Outcome::kAccepted) {
            return std::nullopt;
        }
        return secret_;
    }

    // True once a prompt of the standing origin stands (at most 30 s).
    bool waitStanding() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return standing_ > 0; });
    }
    // Answers the standing prompt with the secret (ok) or cancels it.
    void answer(bool ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = ok;
        changed_.notify_all();
    }
    // From now on the standing origin's prompts are answered at once too.
    void answerAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        answerAll_ = true;
    }
    int shown(const std::string& origin) {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_[origin];
    }

private:
    std::string standingOrigin_;
    std::u16string secret_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> shown_;
    int standing_ = 0;
    std::optional<bool> answer_;
    bool answerAll_ = false;
};
