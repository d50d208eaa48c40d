#include "signer/commands/owed_resets.h"

#include <utility>

OwedResets& OwedResets::instance() {
    static OwedResets resets;
    return resets;
}

void OwedResets::owe(const void* provider, std::function<void()> reset) {
    std::lock_guard<std::mutex> hold(mutex_);
    owed_[provider] = std::move(reset);
}

std::function<void()> OwedResets::take(const void* provider) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = owed_.find(provider);
    if (found == owed_.end()) {
        return {};
    }
    std::function<void()> reset = std::move(found->second);
    owed_.erase(found);
    return reset;
}

void OwedResets::settle(const void* provider) {
    if (const std::function<void()> reset = take(provider)) {
        reset();
    }
}
