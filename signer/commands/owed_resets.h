#pragma once

#include <functional>
#include <map>
#include <mutex>

// Resets of crypto providers asked for while a request was running on them
// (the panel's "clear saved passwords" while a page's command stands at a
// prompt): the reset waits for nobody and is owed instead. The provider's
// next command settles it before it touches the provider, and the session
// settles it once its last request ends, so a secret cached before the
// reset is never used after it.
class OwedResets {
public:
    // The process's record.
    static OwedResets& instance();

    // Replaces any reset owed for the provider.
    void owe(const void* provider, std::function<void()> reset);
    // The reset owed for the provider, taken away; empty when none is.
    std::function<void()> take(const void* provider);
    // Runs the reset owed for the provider, if any. The caller holds what a
    // reset of the provider needs: its turn and the crypto commands' lane.
    void settle(const void* provider);

private:
    std::mutex mutex_;
    std::map<const void*, std::function<void()>> owed_;
};
