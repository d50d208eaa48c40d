#pragma once

#include <mutex>

// Serialises the crypto-provider commands of all sessions: each command
// holds it for the whole of its execution, except while it waits for the
// user at a prompt or for its request's turn between slices; it is let go
// before the caller's lane is waited for and taken after it, never the other
// way round. It stays for callers that run the library in their own process
// (the control panel): the host's scheduler gives its lane to one command at
// a time, back from a prompt too, so in the host it is met free.
extern std::mutex cryptoCommandMutex;
