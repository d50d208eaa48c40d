#include "signer/commands/provider_turn.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "signer/ui/window_turn.h"

namespace {

// Each provider has its own waiters: a freed turn wakes one of them, not
// every thread that waits for any provider (a page may have all the
// host's crypto threads waiting on its one session).
struct TurnState {
    bool taken = false;
    bool prompting = false;
    int waiting = 0;
    std::condition_variable changed;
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

ProviderTurn::ProviderTurn(const void* provider, WhilePrompting whilePrompting)
    : provider_(provider) {
    Turns& all = turns();
    std::unique_lock<std::mutex> lock(all.mutex);
    TurnState& state = all.states[provider_];
    const bool refuse = whilePrompting == WhilePrompting::kRefuse;
    ++state.waiting;
    state.changed.wait(lock, [&] { return !state.taken || (refuse && state.prompting); });
    --state.waiting;
    if (state.taken) {
        throw WindowAlreadyOpen();
    }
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
    state.prompting = false;
    // Whoever wakes takes the turn.
    state.changed.notify_one();
}

void ProviderTurn::setPrompting(bool prompting) {
    Turns& all = turns();
    std::lock_guard<std::mutex> lock(all.mutex);
    TurnState& state = all.states[provider_];
    state.prompting = prompting;
    if (prompting) {
        // Those who may not wait behind a prompt leave now.
        state.changed.notify_all();
    }
}
