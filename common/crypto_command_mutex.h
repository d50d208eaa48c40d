#pragma once

#include <mutex>

// Serialises the crypto-provider commands of all sessions: each command
// holds it for the whole of its execution, except while it waits for the
// user at a prompt or for its request's turn between slices; it is let go
// before the caller's lane is waited for and taken after it, never the other
// way round.
// It remains for callers that run the library in their own process (the
// control panel, tests that call transmit): in the host the scheduler's one
// crypto lane, taken back in fair order after a prompt, leaves it free.
extern std::mutex cryptoCommandMutex;
