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

bool WaitingAccount::churns() const {
    return planted(SchedulerPlant::kPushOutsChurn);
}

bool WaitingAccount::keepsTurns() const {
    return !planted(SchedulerPlant::kKeptTurnsNeverLapse);
}

WaitingAccount::Time WaitingAccount::costOf(WorkKind kind, size_t bytes) const {
    const WorkCosts& costs = limits_.costs;
    switch (kind) {
        case WorkKind::kCrypto:
            // One turn is one slice at most: what it holds the lane.
            return costs.laneTurnOf(bytes);
        case WorkKind::kWindows:
            // A window holds the desktop for the user's time, which nothing
            // bounds: each counts as one maximal unit, alike.
            return costs.sliceTime;
        case WorkKind::kGeneral:
        case WorkKind::kFiles:
            // A job cannot be cut: its turn costs the whole of it, measured
            // as the lane's pace through its bytes (its parse and decoding).
            return costs.laneTimeOf(bytes);
    }
    return costs.sliceTime;
}

void WaitingAccount::advance(Time now) {
    now_ = std::max(now_, now);
    // Kept turns not asked for within their time lapse, and give back the
    // places they held.
    while (!keptSince_.empty() && now_ - keptSince_.front().at >= kKeptFor) {
        const Kept kept = std::move(keptSince_.front());
        keptSince_.pop_front();
        const auto found = servers_.find(kept.server);
        if (found == servers_.end() || found->second.keptAt[kindIndex(kept.kind)] != kept.at) {
            continue;
        }
        found->second.keptAt[kindIndex(kept.kind)] = 0;
        --found->second.kept;
        --kept_;
        ownOrder(kept.kind).lapse(kept.server);
        dropIfEmpty(kept.server);
    }
    for (KindOrder& order : orders_) {
        order.tidy();
    }
}

void WaitingAccount::keepTurn(Queues& queues, const std::string& server, WorkKind kind) {
    if (!keepsTurns()) {
        return;
    }
    // A kept turn holds a place until it is asked for or lapses: what goes
    // before a later request is bounded by the places alone. At least one
    // clock tick marks it, so that 0 says none.
    const Time at = std::max<Time>(now_, 1);
    queues.keptAt[kindIndex(kind)] = at;
    ++queues.kept;
    ++kept_;
    keptSince_.push_back(Kept{at, server, kind});
}

bool WaitingAccount::takeKept(Queues& queues, const std::string& /*server*/, WorkKind kind) {
    Time& kept = queues.keptAt[kindIndex(kind)];
    if (kept == 0) {
        return false;
    }
    kept = 0;
    --queues.kept;
    --kept_;
    return true;
}

bool WaitingAccount::mayTakeFree(const std::string& server, size_t places) {
    size_t ahead = 0;
    for (auto one = line_.begin(); one != line_.end() && ahead < places;) {
        if (now_ - one->asked >= kKeptFor) {
            refused_.erase(one->server);
            one = line_.erase(one);
            continue;
        }
        if (one->server == server) {
            return true;
        }
        ++ahead;
        ++one;
    }
    return ahead < places;
}

void WaitingAccount::putInLine(const std::string& server) {
    if (churns()) {
        return;
    }
    const auto found = refused_.find(server);
    if (found != refused_.end() && found->second.inLine) {
        // It asked again in time: its place in line stands.
        found->second.entry->asked = now_;
        return;
    }
    const bool again = found != refused_.end() && now_ - found->second.entry->asked < kKeptFor;
    if (found != refused_.end()) {
        refusedOnce_.erase(found->second.entry);
        refused_.erase(found);
    }
    while (!line_.empty() && line_.size() >= kLineAtMost &&
           now_ - line_.front().asked >= kKeptFor) {
        refused_.erase(line_.front().server);
        line_.pop_front();
    }
    if (again && line_.size() < kLineAtMost) {
        // Refused once and asking again within its time: it takes its place
        // in line. A name asking once holds none, however many ask.
        refused_[server] = Refused{line_.insert(line_.end(), InLine{server, now_}), true};
        return;
    }
    if (refusedOnce_.size() >= kRefusedRemembered) {
        refused_.erase(refusedOnce_.front().server);
        refusedOnce_.pop_front();
    }
    refused_[server] =
        Refused{refusedOnce_.insert(refusedOnce_.end(), InLine{server, now_}), false};
}

void WaitingAccount::leaveLine(const std::string& server) {
    if (const auto found = refused_.find(server); found != refused_.end()) {
        (found->second.inLine ? line_ : refusedOnce_).erase(found->second.entry);
        refused_.erase(found);
    }
}

WaitingAccount::Submitted WaitingAccount::submit(ScheduledRequest* request,
                                                 const std::string& server, WorkKind kind,
                                                 size_t bytes, size_t atWindow) {
    Submitted submitted;
    Queues& queues = servers_[server];
    if (queues.count >= limits_.waitingPerServer) {
        return submitted;
    }
    // Its turn kept when its place was pushed out holds the place it asks
    // again with. The requests waiting never pass the bound: a turn kept
    // beyond it (a push-out over a full account) waits for a place of its
    // own like any request, and lapses as any kept turn.
    if (inAll_ >= limits_.waitingInAll || !takeKept(queues, server, kind)) {
        // Places free go to the servers in line first, in the order they
        // were refused; one asking as a place is free takes it when none is
        // in line before it.
        const size_t taken = inAll_ + kept_;
        const size_t free = taken < limits_.waitingInAll ? limits_.waitingInAll - taken : 0;
        if (!mayTakeFree(server, free)) {
            // Room made by a push-out goes to the first in line too.
            std::optional<WaitingJob> room =
                free == 0 && mayTakeFree(server, 1) ? makeRoomFor(server) : std::nullopt;
            if (!room) {
                putInLine(server);
                dropIfEmpty(server);
                return submitted;
            }
            submitted.pushedOut = room->request;
        }
    }
    leaveLine(server);
    enqueue(WaitingJob{request, server, kind, ownOrder(kind).count(), bytes, atWindow, now_},
            false);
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
    const Time cost = costOf(kind, job.bytes);
    if (first) {
        queue.push_front(std::move(job));
    } else {
        queue.push_back(std::move(job));
    }
    if (cameNow && !first) {
        ownOrder(kind).startTurn(server, cost);
    }
}

void WaitingAccount::putBack(ScheduledRequest* request, const HoldFor& holder) {
    enqueue(WaitingJob{request, holder.server, holder.kind, holder.arrival, holder.bytes,
                       holder.atWindow, now_},
            true);
    ownOrder(holder.kind).restore(holder.server, holder.begun, costOf(holder.kind, holder.bytes));
}

std::optional<WaitingJob> WaitingAccount::makeRoomFor(const std::string& server) {
    // Push-outs across all servers come at a bounded pace, so that a crowd
    // of fresh names cannot sweep the places faster than they are served;
    // a newcomer beyond it is refused, and keeps its place in line.
    if (!churns()) {
        pushOuts_ = std::min(kPushOutsPerSecond,
                             pushOuts_ + static_cast<double>(now_ - pushOutsAt_) *
                                             kPushOutsPerSecond / static_cast<double>(kSecond));
        pushOutsAt_ = now_;
        if (pushOuts_ < 1) {
            return std::nullopt;
        }
    }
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
    // The request whose turn is next in each kind waits only for what runs
    // or stands (a run place, the lane, the windows on the screen): pushed
    // out, it would lose the wait it did, and a crowd's churn would take it
    // again each time its turn came near.
    const WaitingJob* next[kWorkKinds] = {};
    for (const WorkKind kind : kKinds) {
        std::optional<KindOrder::Place> first;
        for (const std::string& name : turns(kind)) {
            const KindOrder::Place place = order(kind).placeOf(name);
            if (!first || place < *first) {
                first = place;
                next[kindIndex(kind)] = &servers_.at(name).waiting[kindIndex(kind)].front();
            }
        }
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
        const WaitingJob& job = queues.waiting[kindIndex(newest.kind)].back();
        if (!churns() &&
            (now_ - job.queuedAt < kYoungPlace || &job == next[kindIndex(newest.kind)])) {
            // A young place is never pushed out: a request is answered
            // within its bound before any churn can take it.
            continue;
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
    pushOuts_ -= churns() ? 0 : 1;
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
        ownOrder(kind).headLeft(server, queue.front().arrival, costOf(kind, queue.front().bytes));
    }
    if (queue.empty()) {
        std::deque<std::string>& turns = turns_[kindIndex(kind)];
        turns.erase(std::find(turns.begin(), turns.end(), server));
        if (pushedOut) {
            ownOrder(kind).pushOut(server);
            keepTurn(queues, server, kind);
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
        found != servers_.end() && found->second.count == 0 && found->second.kept == 0) {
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
    Admitted admitted{std::move(queue.front()), ownOrder(kind).begunOf(server)};
    queue.pop_front();
    --queues.count;
    --inAll_;
    if (queue.empty()) {
        ownOrder(kind).give(server);
        turns.erase(turns.begin() + static_cast<std::ptrdiff_t>(turn));
    } else {
        ownOrder(kind).give(server, false, costOf(kind, queue.front().bytes));
    }
    return admitted;
}

void WaitingAccount::runAsks(const std::string& server, uint64_t ranAt, size_t bytes) {
    ownOrder(WorkKind::kCrypto).runAsks(server, ranAt, costOf(WorkKind::kCrypto, bytes));
}

void WaitingAccount::runServed(const std::string& server) {
    ownOrder(WorkKind::kCrypto).give(server, true);
}

void WaitingAccount::runLeft(const std::string& server) {
    ownOrder(WorkKind::kCrypto).close(server, true);
}

void WaitingAccount::cryptoRunEnded(const std::string& server) {
    if (hasWaiting(server, WorkKind::kCrypto)) {
        ownOrder(WorkKind::kCrypto)
            .startTurn(server, costOf(WorkKind::kCrypto, first(server, WorkKind::kCrypto).bytes));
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
    kept_ = 0;
    keptSince_.clear();
    line_.clear();
    refusedOnce_.clear();
    refused_.clear();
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
    if (const auto found = servers_.find(server); found != servers_.end()) {
        kept_ -= found->second.kept;
        servers_.erase(found);
    }
    for (KindOrder& order : orders_) {
        order.forget(server);
    }
}
