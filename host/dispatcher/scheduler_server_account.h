#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/dispatcher/scheduler_hold.h"
#include "host/dispatcher/scheduler_server_entries.h"

// The account of servers known: each server's runs under way, and the
// accounts that keep entries per server. A server's entries stay while it
// is idle, so that a page's next request finds them as they were; only when
// more than 256 servers are known are the idle ones forgotten, in every
// account at once, so that many origins leave no state behind, and only
// beyond 4096 idle servers owed a turn those too, the one owed longest
// first.
class ServerAccount final : public HoldAccount {
public:
    // Servers whose entries are kept while they have nothing under way, and
    // those kept while they are owed something (a turn kept for them).
    static constexpr size_t kServersKeptIdle = 256;
    static constexpr size_t kServersKeptOwed = 4096;
    // The owed bound in force (kServersKeptOwed but where a test plants the
    // old one).
    static size_t keptOwed();

    explicit ServerAccount(std::vector<ServerEntries*> entries) : entries_(std::move(entries)) {}
    ServerAccount(const ServerAccount&) = delete;
    ServerAccount& operator=(const ServerAccount&) = delete;

    // The server is known from now on (until it is idle and forgotten).
    void know(const std::string& server) { servers_[server]; }
    size_t known() const { return servers_.size(); }
    bool knows(const std::string& server) const { return servers_.contains(server); }
    // A run is admitted: its number, and its server's count of runs.
    uint64_t numberRun() { return ++runs_; }
    Hold take(const HoldFor& run);
    // Forgets the idle servers, and those owed beyond the bound, once more
    // are known than were after the last look.
    void tidy();

    void giveBack(HoldPart part, const HoldFor& holder) noexcept override;

private:
    bool idle(const std::string& server, size_t runs) const;
    uint64_t owedSince(const std::string& server) const;
    void forget(const std::string& server);
    void forgetIdle();
    void forgetOwed();

    const std::vector<ServerEntries*> entries_;
    // Each known server's runs under way.
    std::map<std::string, size_t> servers_;
    uint64_t runs_ = 0;
    // The servers known past which the idle ones are looked for again: a
    // look at every run's end would cost as many steps as servers are kept
    // owed, so after one the servers known grow by half before the next.
    size_t lookAbove_ = kServersKeptIdle;
    // The idle servers owed a turn, sorted as the owed bound is passed;
    // kept to reuse its room.
    std::vector<std::pair<uint64_t, std::map<std::string, size_t>::iterator>> owed_;
};
