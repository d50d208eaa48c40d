#pragma once

// One crypto command at a time per crypto provider. The crypto commands'
// lane (cryptoCommandMutex) is let go while a command waits at a prompt, so
// that other sessions go on; what the waiting command half did (the
// provider's selected store and key, a store waiting for its secret) stays
// its own through this turn, which it keeps for the whole command. A command
// that finds the turn taken waits, even behind a prompt, and then finds the
// key the prompt unlocked. It stays for callers that run the library in
// their own process: the host holds a page's further crypto requests,
// without a thread, while one of the page's own is under way.
// Take the turn before the lane, never the other way round.
class ProviderTurn {
public:
    explicit ProviderTurn(const void* provider);
    ~ProviderTurn();
    ProviderTurn(const ProviderTurn&) = delete;
    ProviderTurn& operator=(const ProviderTurn&) = delete;

private:
    const void* provider_;
};
