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
    // One at a time, found without taking memory: it runs as a run gives
    // its hold back, and the servers known grow by one between its calls.
    // Only the idle servers owed a turn count against their bound: those
    // with requests waiting or under way (up to every waiting place) would
    // otherwise leave room for half as many kept turns.
    for (;;) {
        size_t owed = 0;
        auto longest = servers_.end();
        uint64_t longestSince = 0;
        for (auto entry = servers_.begin(); entry != servers_.end(); ++entry) {
            if (!idle(entry->first, entry->second)) {
                continue;
            }
            uint64_t since = 0;
            for (const ServerEntries* account : entries_) {
                const uint64_t own = account->owedSince(entry->first);
                since = own != 0 && (since == 0 || own < since) ? own : since;
            }
            owed += since != 0 ? 1 : 0;
            if (longest == servers_.end() || since < longestSince) {
                longest = entry;
                longestSince = since;
            }
        }
        if (owed <= kServersKeptOwed || longest == servers_.end()) {
            return;
        }
        forget(longest->first);
        servers_.erase(longest);
    }
}
