#include "host/dispatcher/scheduler_waiting_account.h"

#include <algorithm>
#include <optional>
#include <utility>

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
    // A place costs its server one whether it is served or pushed out, so a
    // server that keeps asking again comes after one that holds its first.
    int64_t place = std::max(queues.placeFinish, placeTime());
    if (inAll_ >= limits_.waitingInAll) {
        std::optional<WaitingJob> room = makeRoomFor(server, place);
        if (!room) {
            return submitted;
        }
        submitted.pushedOut = room->request;
        place = std::max(queues.placeFinish, placeTime());
    }
    queues.placeFinish = place + 1;
    placeFinishMost_ = std::max(placeFinishMost_, queues.placeFinish);
    enqueue(WaitingJob{request, server, kind, ++queued_, bytes, place, atWindow}, false);
    submitted.queued = true;
    return submitted;
}

int64_t WaitingAccount::placeTime() {
    // As start-time fair queueing's virtual time, the turn of the one to be
    // served: a server that comes starts beside the longest waiting, never
    // behind those that took place after place meanwhile. With none
    // waiting, every place given has been served: all start level again, so
    // the places a server used while nobody waited never put it behind a
    // crowd that comes later.
    std::optional<int64_t> earliest;
    for (const auto& [name, queues] : servers_) {
        for (const std::deque<WaitingJob>& queue : queues.waiting) {
            for (const WaitingJob& job : queue) {
                earliest = std::min(earliest.value_or(job.place), job.place);
            }
        }
    }
    placeTime_ = std::max(placeTime_, earliest.value_or(placeFinishMost_));
    return placeTime_;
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
    if (cameNow) {
        order(kind).startTurn(server);
    }
}

void WaitingAccount::putBack(ScheduledRequest* request, const HoldFor& holder) {
    enqueue(WaitingJob{request, holder.server, holder.kind, holder.arrival, holder.bytes,
                       placeTime(), holder.atWindow},
            true);
    order(holder.kind).restore(holder.server, holder.start, holder.finishBefore);
}

std::optional<WaitingJob> WaitingAccount::makeRoomFor(const std::string& server, int64_t place) {
    // A newcomer of a server that holds fewer than the server holding most,
    // even with it, gets in: a crowd of servers holding one each never
    // keeps out one that holds none. A newcomer of a server holding most is
    // refused itself.
    size_t most = 0;
    for (const auto& [name, queues] : servers_) {
        most = name == server ? most : std::max(most, queues.count);
    }
    const size_t own = servers_[server].count + 1;
    if (own > most) {
        return std::nullopt;
    }
    // Of the servers holding most, the newcomer's own with it when it would
    // hold as much, the one last in the places' order gives up its newest
    // place, the user's own servers last; the newcomer itself when it comes
    // last. By arrival alone, a crowd asking again as soon as it is pushed
    // out would push out whichever server got in last: the bank, holding
    // one like them.
    struct Last {
        Queues* queues = nullptr;
        const std::string* server = nullptr;
        WorkKind kind = WorkKind::kGeneral;
        bool users = false;
        int64_t place = 0;
        uint64_t arrival = 0;
    };
    const auto after = [](const Last& candidate, const Last& last) {
        if (candidate.users != last.users) {
            return last.users;
        }
        return candidate.place != last.place ? candidate.place > last.place
                                             : candidate.arrival > last.arrival;
    };
    std::optional<Last> last;
    for (auto& [name, queues] : servers_) {
        if (queues.count != most) {
            continue;
        }
        const bool users = users_.contains(name);
        for (const WorkKind kind : kKinds) {
            const std::deque<WaitingJob>& queue = queues.waiting[kindIndex(kind)];
            if (queue.empty()) {
                continue;
            }
            const Last candidate{
                &queues, &name, kind, users, queue.back().place, queue.back().arrival};
            if (!last || after(candidate, *last)) {
                last = candidate;
            }
        }
    }
    // The newcomer loses no tie: a server that comes gets in beside a crowd
    // that holds as much, and only one that took place after place is last.
    if (own == most &&
        after(Last{nullptr, &server, WorkKind::kGeneral, users_.contains(server), place, 0},
              Last{nullptr, nullptr, WorkKind::kGeneral, last->users, last->place, 0})) {
        return std::nullopt;
    }
    return remove(*last->queues, *last->server, last->kind,
                  last->queues->waiting[kindIndex(last->kind)].size() - 1);
}

WaitingJob WaitingAccount::remove(Queues& queues, const std::string& server, WorkKind kind,
                                  size_t position) {
    std::deque<WaitingJob>& queue = queues.waiting[kindIndex(kind)];
    WaitingJob job = std::move(queue[position]);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(position));
    --queues.count;
    --inAll_;
    if (queue.empty()) {
        std::deque<std::string>& turns = turns_[kindIndex(kind)];
        turns.erase(std::find(turns.begin(), turns.end(), server));
    }
    return job;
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
    Admitted admitted{std::move(queue.front()), order(kind).startOf(server),
                      order(kind).finishOf(server)};
    queue.pop_front();
    --queues.count;
    --inAll_;
    if (kind == WorkKind::kCrypto) {
        // A request that waited behind the lane's time for memory (or for
        // its server's own run) is owed no turns on the lane for it: its
        // run is charged from the lane's time, so the runs of a crowd let in
        // one by one as memory comes free do not all go before a server that
        // used the lane a little while they waited.
        order(kind).startNoEarlierThanTime(server);
    }
    // A turn of windows, files or general work costs one: the kind's time
    // moves on to where it ends, so that a crowd of servers that come anew
    // never keeps a server served once behind them. A crypto turn costs the
    // time it holds the lane, charged as it goes: the lane's time is where
    // the turn last given started, so that a server that comes goes before
    // the requests of those that used the lane longer.
    order(kind).give(server, kind == WorkKind::kCrypto ? 0 : 1);
    if (queue.empty()) {
        turns.erase(turns.begin() + static_cast<std::ptrdiff_t>(turn));
    } else {
        order(kind).startTurn(server);
    }
    return admitted;
}

std::vector<ScheduledRequest*> WaitingAccount::stop() {
    std::vector<ScheduledRequest*> refused;
    for (auto& [server, queues] : servers_) {
        for (auto& queue : queues.waiting) {
            for (const WaitingJob& job : queue) {
                refused.push_back(job.request);
            }
            queue.clear();
        }
        queues.count = 0;
    }
    inAll_ = 0;
    for (auto& turns : turns_) {
        turns.clear();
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

void WaitingAccount::forget(const std::string& server) {
    servers_.erase(server);
    for (KindOrder& order : orders_) {
        order.forget(server);
    }
}
