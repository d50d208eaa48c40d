#include "signer/commands/provider_turn.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "common/spin_wait.h"
#include "signer/ui/window_turn.h"

namespace {

// How long the next in line stays awake for the turn. A command's work
// takes about a tenth of a millisecond; anything much longer is a prompt or
// a slow device, for which the waiter may as well sleep.
constexpr auto kStayAwakeFor = std::chrono::microseconds(300);

// Each provider has its own waiters: a freed turn goes to one of them, not
// to every thread that waits for any provider (a page may have all the
// host's crypto threads waiting on its one session). Of those waiters one
// stays awake and takes the turn the moment it is free; the others sleep,
// and one of them is woken to be next in line while the turn's new holder
// works, so a hand-over never waits for a thread to be woken.
struct TurnState {
    // Written under Turns::mutex; read without it by the waiter that stays awake.
    std::atomic<bool> taken{false};
    std::atomic<bool> prompting{false};
    int waiting = 0;
    bool someoneAwake = false;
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

// Returns once the turn is free, its holder waits for the user, or the
// holder has been at it for longer than a command's work takes.
void stayAwakeWhileTaken(const TurnState& state) {
    utils::spinUntil(
        [&state] {
            return !state.taken.load(std::memory_order_acquire) ||
                   state.prompting.load(std::memory_order_acquire);
        },
        kStayAwakeFor);
}

}  // namespace

ProviderTurn::ProviderTurn(const void* provider, WhilePrompting whilePrompting)
    : provider_(provider) {
    Turns& all = turns();
    std::unique_lock<std::mutex> lock(all.mutex);
    TurnState& state = all.states[provider_];
    const bool refuse = whilePrompting == WhilePrompting::kRefuse;
    ++state.waiting;
    bool mayStayAwake = true;
    while (state.taken) {
        if (refuse && state.prompting) {
            --state.waiting;
            throw WindowAlreadyOpen();
        }
        if (mayStayAwake && !state.someoneAwake && !state.prompting) {
            state.someoneAwake = true;
            lock.unlock();
            stayAwakeWhileTaken(state);
            lock.lock();
            state.someoneAwake = false;
            // Still taken after a while: a long hold, slept through.
            mayStayAwake = false;
            continue;
        }
        state.changed.wait(lock);
        mayStayAwake = true;
    }
    --state.waiting;
    state.taken = true;
    if (state.waiting > 0 && !state.someoneAwake) {
        state.changed.notify_one();
    }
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
    if (!state.someoneAwake) {
        state.changed.notify_one();
    }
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
