#pragma once

// For tests: choosers and questions that stand on the desktop until the test
// lets them go, so that it can see what other requests do meanwhile.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "signer/ui/scripted_user_dialogs.h"

class StandingUserDialogs : public ScriptedUserDialogs {
public:
    std::string showFolderDialog(const std::string&, const std::string&) override {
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
