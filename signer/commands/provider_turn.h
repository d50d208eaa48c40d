#pragma once

// One crypto command at a time per crypto provider. The crypto commands'
// lane (cryptoCommandMutex) is let go while a command waits at a prompt, so
// that other sessions go on; what the waiting command half did (the
// provider's selected store and key, a store waiting for its secret) stays
// its own through this turn, which it keeps for the whole command.
//
// A command that finds its provider's turn taken waits while the other
// command works, but is refused at once while that one waits for the user:
// a waiting request holds one of the host's few request threads, and a page
// could otherwise take them all with requests queued behind its own prompt.
// Take the turn before the lane, never the other way round.
class ProviderTurn {
public:
    enum class WhilePrompting { kRefuse, kWait };

    // Throws WindowAlreadyOpen when refused.
    explicit ProviderTurn(const void* provider,
                          WhilePrompting whilePrompting = WhilePrompting::kRefuse);
    ~ProviderTurn();
    ProviderTurn(const ProviderTurn&) = delete;
    ProviderTurn& operator=(const ProviderTurn&) = delete;

    // The holder waits for the user (true) or works again (false).
    void setPrompting(bool prompting);

private:
    const void* provider_;
};
