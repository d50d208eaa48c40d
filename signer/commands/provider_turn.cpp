#include "signer/commands/provider_turn.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace {

// Each provider has its own waiters: a freed turn wakes one of them, not
// every thread that waits for any provider.
struct TurnState {
    bool taken = false;
    int waiting = 0;
    std::condition_variable freed;
};

struct Turns {
    std::mutex mutex;
    // Only providers that are in use or waited for have an entry.
    std::map<const void*, TurnState> states;
};

Turns& turns() {
    static Turns all;
    return all;
}

}  // namespace

ProviderTurn::ProviderTurn(const void* provider) : provider_(provider) {
    Turns& all = turns();
    std::unique_lock<std::mutex> lock(all.mutex);
    TurnState& state = all.states[provider_];
    ++state.waiting;
    state.freed.wait(lock, [&state] { return !state.taken; });
    --state.waiting;
    state.taken = true;
}

ProviderTurn::~ProviderTurn() {
    Turns& all = turns();
    std::lock_guard<std::mutex> lock(all.mutex);
    const auto found = all.states.find(provider_);
    TurnState& state = found->second;
    if (state.waiting == 0) {
        all.states.erase(found);
        return;
    }
    state.taken = false;
    state.freed.notify_one();
}
