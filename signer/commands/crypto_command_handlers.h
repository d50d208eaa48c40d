#pragma once

#include <cstdint>
#include <map>

class CryptoProviderCommand;

// One crypto command: reads its parameters from the command, calls the
// session's provider and stores the result. Errors are thrown; the command's
// frame gives them their status.
using CryptoCommandHandler = void (*)(CryptoProviderCommand& command);
using CryptoCommandHandlers = std::map<int32_t, CryptoCommandHandler>;

// The handler of a command id; nullptr for an id this build does not serve.
CryptoCommandHandler findCryptoCommandHandler(int32_t id);

// The command families add their handlers.
void addSigningCommands(CryptoCommandHandlers& handlers);
void addKeyStoreCommands(CryptoCommandHandlers& handlers);
void addKeyCommands(CryptoCommandHandlers& handlers);
void addCertificateCommands(CryptoCommandHandlers& handlers);
void addX509Commands(CryptoCommandHandlers& handlers);
