#include "signer/ui/prompt_wait.h"

#include "signer/records/request_site.h"

namespace {

thread_local PromptWaitHold* currentHold = nullptr;

}  // namespace

PromptWaitScope::PromptWaitScope(PromptWaitHold& hold) : previous_(currentHold) {
    currentHold = &hold;
}

PromptWaitScope::~PromptWaitScope() {
    currentHold = previous_;
}

PromptWaiting::PromptWaiting() : hold_(currentHold) {
    unanswered();
}

PromptWaiting::~PromptWaiting() {
    answered();
}

// Whoever runs the request hears of the wait after the hold is let go and
// before it is taken back, so that what it lets by meanwhile finds the hold
// free.
void PromptWaiting::answered() {
    if (away_) {
        if (told_) {
            tellWaitingForUser(false);
            told_ = false;
        }
        if (hold_ != nullptr) {
            hold_->takeBack();
        }
        away_ = false;
    }
}

void PromptWaiting::unanswered() {
    if (!away_) {
        const bool letGo = hold_ == nullptr || hold_->letGo();
        away_ = true;
        // What a kept hold guards must not be reached by another request
        // the caller would let by.
        if (letGo) {
            told_ = true;
            tellWaitingForUser(true);
        }
    }
}
