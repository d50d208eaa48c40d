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
// beyond 1024 idle servers owed a turn those too, the one owed longest
// first.
class ServerAccount final : public HoldAccount {
public:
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

    void giveBack(HoldPart part, const HoldFor& holder) noexcept override;

private:
    bool idle(const std::string& server, size_t runs) const;
    void forget(const std::string& server);
    void forgetIdle();
    void forgetOwed();

    const std::vector<ServerEntries*> entries_;
    // Each known server's runs under way.
    std::map<std::string, size_t> servers_;
    uint64_t runs_ = 0;
};
