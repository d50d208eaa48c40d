#pragma once

#include <mutex>

// Serialises the crypto-provider commands of all sessions: each command
// holds it for the whole of its execution, except while it waits for the
// user at a prompt. The host's scheduler runs one such command at a time, so
// in the host it is met free; it keeps callers that run the library on
// threads of their own (the control panel) one conversation at a time.
extern std::mutex cryptoCommandMutex;
