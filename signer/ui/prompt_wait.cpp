#include "signer/ui/prompt_wait.h"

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

void PromptWaiting::answered() {
    if (hold_ != nullptr && away_) {
        hold_->takeBack();
        away_ = false;
    }
}

void PromptWaiting::unanswered() {
    if (hold_ != nullptr && !away_) {
        hold_->letGo();
        away_ = true;
    }
}
