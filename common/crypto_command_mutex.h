#pragma once

#include <mutex>

// Serialises the crypto-provider commands of all sessions: each command
// holds it for the whole of its execution.
extern std::mutex cryptoCommandMutex;
