#include "host/dispatcher/scheduler_server_account.h"

#include <algorithm>
#include <utility>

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
        forgetIdle();
    }
    // A server forgotten comes back no better placed than one that stayed,
    // but one owed a turn loses it: only a crowd of servers beyond any the
    // user deals with makes those go too, and only down to the bound, the
    // one owed longest first. Servers pushed out that never ask again thus
    // go before a bank that asks again at once; to make it lose its turn, a
    // crowd must push out more servers than the bound holds while it asks.
    if (servers_.size() > kServersKeptOwed) {
        forgetOwed();
    }
}

bool ServerAccount::idle(const std::string& server, size_t runs) const {
    if (runs != 0) {
        return false;
    }
    for (const ServerEntries* account : entries_) {
        if (!account->idle(server)) {
            return false;
        }
    }
    return true;
}

void ServerAccount::forget(const std::string& server) {
    for (ServerEntries* account : entries_) {
        account->forget(server);
    }
}

void ServerAccount::forgetIdle() {
    std::erase_if(servers_, [this](const auto& entry) {
        const auto& [server, runs] = entry;
        if (!idle(server, runs)) {
            return false;
        }
        for (const ServerEntries* account : entries_) {
            if (account->owedSince(server) != 0) {
                return false;
            }
        }
        forget(server);
        return true;
    });
}

void ServerAccount::forgetOwed() {
    std::vector<std::pair<uint64_t, std::string>> owed;
    for (const auto& [server, runs] : servers_) {
        if (!idle(server, runs)) {
            continue;
        }
        uint64_t since = 0;
        for (const ServerEntries* account : entries_) {
            const uint64_t own = account->owedSince(server);
            since = own != 0 && (since == 0 || own < since) ? own : since;
        }
        owed.emplace_back(since, server);
    }
    std::sort(owed.begin(), owed.end());
    for (const auto& [since, server] : owed) {
        if (servers_.size() <= kServersKeptOwed) {
            return;
        }
        forget(server);
        servers_.erase(server);
    }
}
