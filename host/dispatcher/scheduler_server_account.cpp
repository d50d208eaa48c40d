#include "host/dispatcher/scheduler_server_account.h"

namespace {

// Servers whose entries are kept while they have nothing under way.
constexpr size_t kServersKeptIdle = 256;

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
        forgetIdle();
    }
}

void ServerAccount::forgetIdle() {
    std::erase_if(servers_, [this](const auto& entry) {
        const auto& [server, runs] = entry;
        if (runs != 0) {
            return false;
        }
        for (const ServerEntries* account : entries_) {
            if (!account->idle(server)) {
                return false;
            }
        }
        for (ServerEntries* account : entries_) {
            account->forget(server);
        }
        return true;
    });
}
