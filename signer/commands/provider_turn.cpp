#include "signer/commands/provider_turn.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "signer/ui/window_turn.h"

namespace {

struct TurnState {
    bool taken = false;
    bool prompting = false;
    int waiting = 0;
};

struct Turns {
    std::mutex mutex;
    std::condition_variable changed;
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
    all.changed.wait(lock, [&] { return !state.taken || (refuse && state.prompting); });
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
    if (found->second.waiting == 0) {
        all.states.erase(found);
    } else {
        found->second = TurnState{false, false, found->second.waiting};
    }
    all.changed.notify_all();
}

void ProviderTurn::setPrompting(bool prompting) {
    Turns& all = turns();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.states[provider_].prompting = prompting;
    all.changed.notify_all();
}
