#include "host/dispatcher/scheduler_waiting_account.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "host/dispatcher/scheduler_plants.h"

namespace {

constexpr WorkKind kKinds[] = {WorkKind::kCrypto, WorkKind::kWindows, WorkKind::kFiles,
                               WorkKind::kGeneral};

}  // namespace

WaitingAccount::Submitted WaitingAccount::submit(ScheduledRequest* request,
                                                 const std::string& server, WorkKind kind,
                                                 size_t bytes, size_t atWindow) {
    Submitted submitted;
    Queues& queues = servers_[server];
    if (queues.count >= limits_.waitingPerServer) {
        return submitted;
    }
    if (inAll_ >= limits_.waitingInAll) {
        std::optional<WaitingJob> room = makeRoomFor(server);
        if (!room) {
            dropIfEmpty(server);
            return submitted;
        }
        submitted.pushedOut = room->request;
    }
    enqueue(WaitingJob{request, server, kind, ownOrder(kind).now(), bytes, atWindow}, false);
    submitted.queued = true;
    return submitted;
}

void WaitingAccount::enqueue(WaitingJob job, bool first) {
    Queues& queues = servers_[job.server];
    std::deque<WaitingJob>& queue = queues.waiting[kindIndex(job.kind)];
    const bool cameNow = queue.empty();
    if (cameNow) {
        std::deque<std::string>& turns = turns_[kindIndex(job.kind)];
        if (first) {
            turns.push_front(job.server);
        } else {
            turns.push_back(job.server);
        }
    }
    ++queues.count;
    ++inAll_;
    const WorkKind kind = job.kind;
    const std::string server = job.server;
    if (first) {
        queue.push_front(std::move(job));
    } else {
        queue.push_back(std::move(job));
    }
    if (cameNow && !first) {
        ownOrder(kind).startTurn(server);
    }
}

void WaitingAccount::putBack(ScheduledRequest* request, const HoldFor& holder) {
    enqueue(WaitingJob{request, holder.server, holder.kind, holder.arrival, holder.bytes,
                       holder.atWindow},
            true);
    ownOrder(holder.kind).restore(holder.server, holder.begun);
}

std::optional<WaitingJob> WaitingAccount::makeRoomFor(const std::string& server) {
    // A newcomer of a server that holds fewer than the server holding most
    // gets in: a crowd of servers holding one each never keeps out one that
    // holds none. A newcomer of a server holding most is refused itself.
    size_t most = 0;
    for (const auto& [name, queues] : servers_) {
        most = name == server ? most : std::max(most, queues.count);
    }
    const size_t own = servers_[server].count + 1;
    if (own > most) {
        return std::nullopt;
    }
    // Of the servers holding most, one drawn by lot gives up its newest
    // place, the user's own servers only when no other holds as much. Any
    // rule a crowd's timing can read lets the crowd aim it: taking the
    // newest place, each new name would take the bank's, holding one like
    // them.
    struct Candidate {
        Queues* queues = nullptr;
        const std::string* server = nullptr;
        WorkKind kind = WorkKind::kGeneral;
    };
    std::vector<Candidate> others;
    std::vector<Candidate> users;
    for (auto& [name, queues] : servers_) {
        if (name == server || queues.count != most) {
            continue;
        }
        Candidate newest{&queues, &name};
        uint64_t newestArrival = 0;
        for (const WorkKind kind : kKinds) {
            const std::deque<WaitingJob>& queue = queues.waiting[kindIndex(kind)];
            if (!queue.empty() && queue.back().arrival >= newestArrival) {
                newest.kind = kind;
                newestArrival = queue.back().arrival;
            }
        }
        (users_.contains(name) ? users : others).push_back(newest);
    }
    const bool newcomerUsers = users_.contains(server);
    const bool othersFirst = !others.empty() || (own == most && !newcomerUsers);
    std::vector<Candidate>& drawn = othersFirst ? others : users;
    if (drawn.empty()) {
        // Only the user's servers hold most, and the newcomer, not theirs,
        // would hold as much: it does not take their place.
        return std::nullopt;
    }
    Candidate lot = drawn[std::uniform_int_distribution<size_t>(0, drawn.size() - 1)(draws_)];
    if (planted(SchedulerPlant::kAimedPushOut)) {
        // The newest place of all those at the most level.
        for (const Candidate& candidate : drawn) {
            const auto arrival = [](const Candidate& one) {
                return one.queues->waiting[kindIndex(one.kind)].back().arrival;
            };
            lot = arrival(candidate) > arrival(lot) ? candidate : lot;
        }
    }
    return remove(*lot.queues, *lot.server, lot.kind,
                  lot.queues->waiting[kindIndex(lot.kind)].size() - 1, true);
}

WaitingJob WaitingAccount::remove(Queues& queues, const std::string& server, WorkKind kind,
                                  size_t position, bool pushedOut) {
    std::deque<WaitingJob>& queue = queues.waiting[kindIndex(kind)];
    WaitingJob job = std::move(queue[position]);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(position));
    --queues.count;
    --inAll_;
    if (position == 0 && !queue.empty()) {
        ownOrder(kind).headLeft(server, queue.front().arrival);
    }
    if (queue.empty()) {
        std::deque<std::string>& turns = turns_[kindIndex(kind)];
        turns.erase(std::find(turns.begin(), turns.end(), server));
        if (pushedOut) {
            ownOrder(kind).pushOut(server);
        } else {
            ownOrder(kind).close(server);
        }
    }
    if (pushedOut) {
        dropIfEmpty(server);
    }
    return job;
}

void WaitingAccount::dropIfEmpty(const std::string& server) {
    // Empty queues still take their room: a crowd pushed out leaves as many
    // servers owed a turn as the server account keeps, whose kept turn is
    // all that must stay, and a crowd refused as many as it knows. A server
    // served keeps its queues for its next request.
    if (const auto found = servers_.find(server);
        found != servers_.end() && found->second.count == 0) {
        servers_.erase(found);
    }
}

bool WaitingAccount::withdraw(ScheduledRequest* request) {
    for (auto& [server, queues] : servers_) {
        for (const WorkKind kind : kKinds) {
            const std::deque<WaitingJob>& queue = queues.waiting[kindIndex(kind)];
            const auto found =
                std::find_if(queue.begin(), queue.end(),
                             [request](const WaitingJob& job) { return job.request == request; });
            if (found != queue.end()) {
                remove(queues, server, kind, static_cast<size_t>(found - queue.begin()));
                return true;
            }
        }
    }
    return false;
}

WaitingAccount::Admitted WaitingAccount::admitFirst(WorkKind kind, size_t turn) {
    const size_t index = kindIndex(kind);
    std::deque<std::string>& turns = turns_[index];
    const std::string server = turns[turn];
    Queues& queues = servers_.at(server);
    std::deque<WaitingJob>& queue = queues.waiting[index];
    Admitted admitted{std::move(queue.front()), ownOrder(kind).placeOf(server)};
    queue.pop_front();
    --queues.count;
    --inAll_;
    ownOrder(kind).give(server);
    if (queue.empty()) {
        turns.erase(turns.begin() + static_cast<std::ptrdiff_t>(turn));
    } else {
        ownOrder(kind).startTurn(server);
    }
    return admitted;
}

void WaitingAccount::runAsks(const std::string& server, KindOrder::Place ranAt) {
    ownOrder(WorkKind::kCrypto).runAsks(server, ranAt);
}

void WaitingAccount::runServed(const std::string& server) {
    ownOrder(WorkKind::kCrypto).give(server, true);
}

void WaitingAccount::runLeft(const std::string& server) {
    ownOrder(WorkKind::kCrypto).close(server, true);
}

void WaitingAccount::cryptoRunEnded(const std::string& server) {
    if (hasWaiting(server, WorkKind::kCrypto)) {
        ownOrder(WorkKind::kCrypto).startTurn(server);
    }
}

std::vector<ScheduledRequest*> WaitingAccount::stop() {
    std::vector<ScheduledRequest*> refused;
    for (const auto& [server, queues] : servers_) {
        for (const auto& queue : queues.waiting) {
            for (const WaitingJob& job : queue) {
                refused.push_back(job.request);
            }
        }
    }
    servers_.clear();
    inAll_ = 0;
    for (const WorkKind kind : kKinds) {
        for (const std::string& server : turns(kind)) {
            ownOrder(kind).close(server);
        }
        turns_[kindIndex(kind)].clear();
    }
    return refused;
}

const WaitingJob& WaitingAccount::first(const std::string& server, WorkKind kind) const {
    return servers_.at(server).waiting[kindIndex(kind)].front();
}

bool WaitingAccount::hasWaiting(const std::string& server, WorkKind kind) const {
    const auto found = servers_.find(server);
    return found != servers_.end() && !found->second.waiting[kindIndex(kind)].empty();
}

bool WaitingAccount::idle(const std::string& server) const {
    const auto found = servers_.find(server);
    return found == servers_.end() || found->second.count == 0;
}

uint64_t WaitingAccount::owedSince(const std::string& server) const {
    // Forgotten, a server comes back as a newcomer: one whose turn stands
    // otherwise (kept for it when its place was pushed out) would lose it.
    uint64_t since = 0;
    for (const KindOrder& order : orders_) {
        if (!order.owedNothing(server)) {
            const uint64_t kept = std::max<uint64_t>(1, order.keptSince(server));
            since = since == 0 ? kept : std::min(since, kept);
        }
    }
    return since;
}

void WaitingAccount::forget(const std::string& server) {
    servers_.erase(server);
    for (KindOrder& order : orders_) {
        order.forget(server);
    }
}
