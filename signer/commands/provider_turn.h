#pragma once

// One crypto command at a time per crypto provider. The crypto commands'
// lane (cryptoCommandMutex) is let go while a command waits at a prompt, so
// that other sessions go on; what the waiting command half did (the
// provider's selected store and key, a store waiting for its secret) stays
// its own through this turn, which it keeps for the whole command. A command
// that finds the turn taken waits, even behind a prompt, and then finds the
// key the prompt unlocked. Take the turn before the lane, never the other
// way round.
// It remains for callers that run the library in their own process (the
// control panel, tests that call transmit): in the host the scheduler holds
// a server's further crypto requests, without a thread, while one of its own
// is under way, at a prompt too, so the turn is met free there.
class ProviderTurn {
public:
    explicit ProviderTurn(const void* provider);
    ~ProviderTurn();
    ProviderTurn(const ProviderTurn&) = delete;
    ProviderTurn& operator=(const ProviderTurn&) = delete;

private:
    const void* provider_;
};
