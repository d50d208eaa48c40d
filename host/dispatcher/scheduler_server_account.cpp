#include "host/dispatcher/scheduler_server_account.h"

namespace {

// Servers whose entries are kept while they have nothing under way, and
// those kept while they are owed something (a turn kept for them).
constexpr size_t kServersKeptIdle = 256;
constexpr size_t kServersKeptOwed = 1024;

}  // namespace

Hold ServerAccount::take(const HoldFor& run) {
    ++servers_[run.server];
    return Hold(*this, run, holdBit(HoldPart::kServer));
}

void ServerAccount::giveBack(HoldPart part, const HoldFor& holder) noexcept {
    if (part != HoldPart::kServer) {
        return;
    }
    if (const auto server = servers_.find(holder.server); server != servers_.end()) {
        --server->second;
    }
    if (servers_.size() > kServersKeptIdle) {
        forgetIdle(false);
    }
    // A server forgotten comes back no better placed than one that stayed,
    // but one owed a turn loses it: only a crowd of servers beyond any the
    // user deals with makes those go too.
    if (servers_.size() > kServersKeptOwed) {
        forgetIdle(true);
    }
}

void ServerAccount::forgetIdle(bool owedToo) {
    std::erase_if(servers_, [this, owedToo](const auto& entry) {
        const auto& [server, runs] = entry;
        if (runs != 0) {
            return false;
        }
        for (const ServerEntries* account : entries_) {
            if (!account->idle(server) || (!owedToo && account->owed(server))) {
                return false;
            }
        }
        for (ServerEntries* account : entries_) {
            account->forget(server);
        }
        return true;
    });
}
