#include "host/dispatcher/scheduler_server_account.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "host/dispatcher/scheduler_plants.h"

Hold ServerAccount::take(const HoldFor& run) {
    ++servers_[run.server];
    return Hold(*this, run, holdBit(HoldPart::kServer));
}

size_t ServerAccount::keptOwed() {
    return planted(SchedulerPlant::kOwedKeptTo1024) ? 1024 : kServersKeptOwed;
}

void ServerAccount::giveBack(HoldPart part, const HoldFor& holder) noexcept {
    if (part != HoldPart::kServer) {
        return;
    }
    if (const auto server = servers_.find(holder.server); server != servers_.end()) {
        --server->second;
    }
}

void ServerAccount::tidy() {
    if (servers_.size() <= lookAbove_) {
        return;
    }
    forgetIdle();
    // A server forgotten comes back no better placed than one that stayed,
    // but one owed a turn loses it: only a crowd of servers beyond any the
    // user deals with makes those go too, and only down to the bound, the
    // one owed longest first. Servers pushed out that never ask again thus
    // go before a bank that asks again at once; to make it lose its turn, a
    // crowd must push out more servers than the bound holds while it asks.
    // The bound weighs that against the bank's longest wait: each turn kept
    // is the same work come as it was first asked, so it may go before a
    // bank that came after it; the bank waits for at most the places and
    // the turns kept ahead of it.
    if (servers_.size() > keptOwed()) {
        forgetOwed();
    }
    lookAbove_ = std::max(kServersKeptIdle, servers_.size() + servers_.size() / 2);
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

uint64_t ServerAccount::owedSince(const std::string& server) const {
    uint64_t since = 0;
    for (const ServerEntries* account : entries_) {
        const uint64_t own = account->owedSince(server);
        since = own != 0 && (since == 0 || own < since) ? own : since;
    }
    return since;
}

void ServerAccount::forget(const std::string& server) {
    for (ServerEntries* account : entries_) {
        account->forget(server);
    }
}

void ServerAccount::forgetIdle() {
    std::erase_if(servers_, [this](const auto& entry) {
        const auto& [server, runs] = entry;
        if (!idle(server, runs) || owedSince(server) != 0) {
            return false;
        }
        forget(server);
        return true;
    });
}

void ServerAccount::forgetOwed() {
    // Only the idle servers owed a turn count against their bound: those
    // with requests waiting or under way (up to every waiting place) would
    // otherwise leave room for half as many kept turns.
    owed_.clear();
    try {
        for (auto entry = servers_.begin(); entry != servers_.end(); ++entry) {
            if (idle(entry->first, entry->second)) {
                if (const uint64_t since = owedSince(entry->first); since != 0) {
                    owed_.emplace_back(since, entry);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // A run's end gives back what it held whatever else fails: the
        // owed are looked at again once the servers known grew by half.
        return;
    }
    if (owed_.size() <= keptOwed()) {
        return;
    }
    const auto forgotten = owed_.begin() + static_cast<std::ptrdiff_t>(owed_.size() - keptOwed());
    std::nth_element(owed_.begin(), forgotten, owed_.end(),
                     [](const auto& one, const auto& other) { return one.first < other.first; });
    for (auto entry = owed_.begin(); entry != forgotten; ++entry) {
        forget(entry->second->first);
        servers_.erase(entry->second);
    }
    owed_.clear();
}
