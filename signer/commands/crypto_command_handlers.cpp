/*
 * Looks up a command's handler by id in one shared map, which the command families fill on the
 * first lookup; later lookups only read it and so need no lock.
 */
#include "signer/commands/crypto_command_handlers.h"

namespace {

const CryptoCommandHandlers& allHandlers() {
    static const CryptoCommandHandlers handlers = [] {
        CryptoCommandHandlers all;
        addSigningCommands(all);
        addKeyStoreCommands(all);
        addKeyCommands(all);
        addCertificateCommands(all);
        addX509Commands(all);
        return all;
    }();
    return handlers;
}

}  // namespace

CryptoCommandHandler findCryptoCommandHandler(int32_t id) {
    const auto& handlers = allHandlers();
    const auto found = handlers.find(id);
    return found == handlers.end() ? nullptr : found->second;
}
