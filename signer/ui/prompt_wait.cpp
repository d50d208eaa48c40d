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

PromptWaitHold* currentPromptWaitHold() noexcept {
    return currentHold;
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
        tellWaitingForUser(false);
        if (hold_ != nullptr) {
            hold_->takeBack();
        }
        away_ = false;
    }
}

void PromptWaiting::unanswered() {
    if (!away_) {
        if (hold_ != nullptr) {
            hold_->letGo();
        }
        away_ = true;
        tellWaitingForUser(true);
    }
}
