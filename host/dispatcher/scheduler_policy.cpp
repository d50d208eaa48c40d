#include "host/dispatcher/scheduler_policy.h"

#include <algorithm>
#include <utility>

namespace {

// Servers whose entries are kept while they have nothing under way.
constexpr size_t kServersKeptIdle = 256;

constexpr WorkKind kKinds[] = {WorkKind::kCrypto, WorkKind::kWindows, WorkKind::kFiles,
                               WorkKind::kGeneral};

constexpr unsigned bit(HoldPart part) {
    return static_cast<unsigned>(part);
}

}  // namespace

SchedulerPolicy::Submitted SchedulerPolicy::submit(ScheduledRequest* request,
                                                   const std::string& server, WorkKind kind,
                                                   size_t bytes) {
    Submitted submitted;
    if (stopping_ || servers_[server].waitingCount >= limits_.waitingPerServer) {
        return submitted;
    }
    // A place costs its server one whether it is served or pushed out, so a
    // server that keeps asking again comes after one that holds its first.
    ServerState& state = servers_[server];
    int64_t place = std::max(state.placeFinish, placeTime());
    if (waitingInAll_ >= limits_.waitingInAll) {
        std::optional<Job> room = makeRoomFor(server, place);
        if (!room) {
            return submitted;
        }
        submitted.pushedOut = room->request;
        place = std::max(state.placeFinish, placeTime());
    }
    state.placeFinish = place + 1;
    placeFinishMost_ = std::max(placeFinishMost_, state.placeFinish);
    enqueue(Job{request, server, kind, ++queued_, bytes, place}, false);
    submitted.queued = true;
    return submitted;
}

int64_t SchedulerPolicy::placeTime() {
    // As start-time fair queueing's virtual time, the turn of the one to be
    // served: a server that comes starts beside the longest waiting, never
    // behind those that took place after place meanwhile. With none
    // waiting, every place given has been served: all start level again, so
    // the places a server used while nobody waited never put it behind a
    // crowd that comes later.
    std::optional<int64_t> earliest;
    for (const auto& [name, state] : servers_) {
        for (const std::deque<Job>& queue : state.waiting) {
            for (const Job& job : queue) {
                earliest = std::min(earliest.value_or(job.place), job.place);
            }
        }
    }
    placeTime_ = std::max(placeTime_, earliest.value_or(placeFinishMost_));
    return placeTime_;
}

void SchedulerPolicy::enqueue(Job job, bool first) {
    ServerState& state = servers_[job.server];
    std::deque<Job>& queue = state.waiting[kindIndex(job.kind)];
    const bool cameNow = queue.empty();
    if (cameNow) {
        std::deque<std::string>& turns = turns_[kindIndex(job.kind)];
        if (first) {
            turns.push_front(job.server);
        } else {
            turns.push_back(job.server);
        }
    }
    ++state.waitingCount;
    ++waitingInAll_;
    const WorkKind kind = job.kind;
    if (first) {
        queue.push_front(std::move(job));
    } else {
        queue.push_back(std::move(job));
    }
    if (cameNow) {
        startTurn(state, kind);
    }
}

void SchedulerPolicy::startTurn(ServerState& state, WorkKind kind) {
    const size_t index = kindIndex(kind);
    state.start[index] = std::max(state.finish[index], virtualTime_[index]);
}

std::optional<SchedulerPolicy::Job> SchedulerPolicy::makeRoomFor(const std::string& server,
                                                                 int64_t place) {
    // A newcomer of a server that holds fewer than the server holding most,
    // even with it, gets in: a crowd of servers holding one each never
    // keeps out one that holds none. A newcomer of a server holding most is
    // refused itself.
    size_t most = 0;
    for (const auto& [name, state] : servers_) {
        most = name == server ? most : std::max(most, state.waitingCount);
    }
    const size_t own = servers_[server].waitingCount + 1;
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
        ServerState* state = nullptr;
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
    for (auto& [name, state] : servers_) {
        if (state.waitingCount != most) {
            continue;
        }
        const bool users = isUsers(name);
        for (const WorkKind kind : kKinds) {
            const std::deque<Job>& queue = state.waiting[kindIndex(kind)];
            if (queue.empty()) {
                continue;
            }
            const Last candidate{
                &state, &name, kind, users, queue.back().place, queue.back().arrival};
            if (!last || after(candidate, *last)) {
                last = candidate;
            }
        }
    }
    // The newcomer loses no tie: a server that comes gets in beside a crowd
    // that holds as much, and only one that took place after place is last.
    if (own == most &&
        after(Last{nullptr, &server, WorkKind::kGeneral, isUsers(server), place, 0},
              Last{nullptr, nullptr, WorkKind::kGeneral, last->users, last->place, 0})) {
        return std::nullopt;
    }
    return removeWaiting(*last->state, *last->server, last->kind,
                         last->state->waiting[kindIndex(last->kind)].size() - 1);
}

SchedulerPolicy::Job SchedulerPolicy::removeWaiting(ServerState& state, const std::string& server,
                                                    WorkKind kind, size_t position) {
    std::deque<Job>& queue = state.waiting[kindIndex(kind)];
    Job job = std::move(queue[position]);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(position));
    --state.waitingCount;
    --waitingInAll_;
    if (queue.empty()) {
        std::deque<std::string>& turns = turns_[kindIndex(kind)];
        turns.erase(std::find(turns.begin(), turns.end(), server));
    }
    return job;
}

SchedulerPolicy::Withdrawn SchedulerPolicy::withdraw(ScheduledRequest* request) {
    for (auto& [server, state] : servers_) {
        for (const WorkKind kind : kKinds) {
            const std::deque<Job>& queue = state.waiting[kindIndex(kind)];
            const auto found = std::find_if(queue.begin(), queue.end(), [request](const Job& job) {
                return job.request == request;
            });
            if (found != queue.end()) {
                removeWaiting(state, server, kind, static_cast<size_t>(found - queue.begin()));
                return Withdrawn{Withdrawal::kLeftItsQueue};
            }
        }
    }
    for (auto& [number, standing] : standing_) {
        if (standing.request == request) {
            standing.callerGone = true;
            return Withdrawn{Withdrawal::kStandingCallerGone, number};
        }
    }
    // A window whose finishing run waits for a thread still finishes the
    // library's command: it ends as the user's cancel.
    for (Finishing& finishing : finishing_) {
        if (finishing.request == request) {
            finishing.callerGone = true;
            return Withdrawn{Withdrawal::kFinishesAsCancel};
        }
    }
    return Withdrawn{};
}

std::optional<SchedulerPolicy::Admission> SchedulerPolicy::admitNext(
    std::optional<WorkKind> preferred, LaneTime now) {
    now_ = now;
    if (stopping_) {
        return std::nullopt;
    }
    // A window that answered is finished first: its user waits for it.
    if (!finishing_.empty()) {
        Finishing finishing = std::move(finishing_.front());
        finishing_.pop_front();
        return Admission{finishing.request, std::move(finishing.hold), true, finishing.callerGone};
    }
    const MemoryReserve reserve = memoryReserve();
    if (preferred) {
        if (auto admission = admitOf(*preferred, reserve)) {
            return admission;
        }
    }
    for (const WorkKind kind : kKinds) {
        if (auto admission = admitOf(kind, reserve)) {
            return admission;
        }
    }
    return std::nullopt;
}

bool SchedulerPolicy::mayStart(WorkKind kind) const {
    switch (kind) {
        case WorkKind::kGeneral:
            return runningOf_[kindIndex(kind)] < limits_.generalAtOnce;
        case WorkKind::kFiles:
            return runningOf_[kindIndex(kind)] < limits_.filesAtOnce;
        case WorkKind::kCrypto:
            return laneHolders_ == 0;
        case WorkKind::kWindows:
            return onDesktop() < limits_.onDesktop;
    }
    return false;
}

size_t SchedulerPolicy::onDesktop() const {
    return runningOf_[kindIndex(WorkKind::kWindows)] + lasting_ + prompts_ + lanePrompts_;
}

bool SchedulerPolicy::isUsers(const std::string& server) const {
    return usersServers_.contains(server);
}

void SchedulerPolicy::userActed(const std::string& server) {
    usersServers_.insert(server);
}

std::optional<SchedulerPolicy::Admission> SchedulerPolicy::admitOf(WorkKind kind,
                                                                   const MemoryReserve& reserve) {
    if (!mayStart(kind)) {
        return std::nullopt;
    }
    if (kind == WorkKind::kCrypto) {
        return takeLaneTurn(reserve);
    }
    const size_t index = kindIndex(kind);
    const std::deque<std::string>& turns = turns_[index];
    // Of the servers with requests of the kind waiting, the one whose turn
    // starts first; for windows, the user's own servers before the others.
    size_t chosen = turns.size();
    bool chosenUsers = false;
    int64_t chosenStart = 0;
    uint64_t chosenArrival = 0;
    for (size_t looked = 0; looked < turns.size(); ++looked) {
        const ServerState& state = servers_.at(turns[looked]);
        // A server's prompt or window holds back its windows, and so does
        // a crypto request under way, which may yet come to a prompt.
        if (kind == WorkKind::kWindows && (state.atUser > 0 || state.cryptoRunning > 0)) {
            continue;
        }
        const Job& first = state.waiting[index].front();
        if (!fitsBeside(first, reserve)) {
            continue;
        }
        const bool users = kind == WorkKind::kWindows && isUsers(turns[looked]);
        if (chosen == turns.size() || (users && !chosenUsers) ||
            (users == chosenUsers &&
             (state.start[index] < chosenStart ||
              (state.start[index] == chosenStart && first.arrival < chosenArrival)))) {
            chosen = looked;
            chosenUsers = users;
            chosenStart = state.start[index];
            chosenArrival = first.arrival;
        }
    }
    if (chosen == turns.size()) {
        return std::nullopt;
    }
    return admitFirstWaiting(kind, chosen);
}

SchedulerPolicy::Admission SchedulerPolicy::admitFirstWaiting(WorkKind kind, size_t turn) {
    const size_t index = kindIndex(kind);
    std::deque<std::string>& turns = turns_[index];
    const std::string server = turns[turn];
    ServerState& state = servers_.at(server);
    std::deque<Job>& queue = state.waiting[index];
    Job job = std::move(queue.front());
    queue.pop_front();
    --state.waitingCount;
    --waitingInAll_;
    HoldFor holder{
        ++runs_, server, kind, job.bytes, job.arrival, state.start[index], state.finish[index]};
    if (kind == WorkKind::kCrypto) {
        // A request that waited behind the lane's time for memory (or for
        // its server's own run) is owed no turns on the lane for it: its
        // run is charged from the lane's time, so the runs of a crowd let in
        // one by one as memory comes free do not all go before a server that
        // used the lane a little while they waited.
        state.start[index] = std::max(state.start[index], virtualTime_[index]);
    }
    // A turn of windows, files or general work costs one: the kind's time
    // moves on to where it ends, so that a crowd of servers that come anew
    // never keeps a server served once behind them. A crypto turn costs the
    // time it holds the lane, charged as it goes: the lane's time is where
    // the turn last given started, so that a server that comes goes before
    // the requests of those that used the lane longer.
    const int64_t cost = kind == WorkKind::kCrypto ? 0 : 1;
    state.finish[index] = state.start[index] + cost;
    virtualTime_[index] = std::max(virtualTime_[index], state.finish[index]);
    if (queue.empty()) {
        turns.erase(turns.begin() + static_cast<std::ptrdiff_t>(turn));
    } else {
        startTurn(state, kind);
    }
    takeBytes(job.bytes);
    ++runningOf_[index];
    ++state.running;
    unsigned parts = bit(HoldPart::kPlace) | bit(HoldPart::kRunBytes) | bit(HoldPart::kServer);
    if (kind == WorkKind::kCrypto) {
        holdLane(server);
        ++state.cryptoRunning;
        parts |= bit(HoldPart::kLane);
    }
    if (kind == WorkKind::kWindows) {
        ++state.atUser;
        ++state.windows;
    }
    return Admission{job.request, Hold(*this, std::move(holder), parts)};
}

void SchedulerPolicy::putBack(Admission admission, LaneTime now) {
    now_ = now;
    if (admission.finishing) {
        // Its window is still on the desktop: it keeps what it holds.
        finishing_.push_front(
            Finishing{admission.request, std::move(admission.hold), admission.callerGone});
        return;
    }
    const HoldFor holder = admission.hold.holder();
    admission.hold.reset();
    ServerState& state = servers_[holder.server];
    enqueue(Job{admission.request, holder.server, holder.kind, holder.arrival, holder.bytes,
                placeTime()},
            true);
    state.start[kindIndex(holder.kind)] = holder.start;
    state.finish[kindIndex(holder.kind)] = holder.finishBefore;
}

void SchedulerPolicy::runEnded(Hold hold, LaneTime now) {
    now_ = now;
    hold.reset();
}

void SchedulerPolicy::giveBack(HoldPart part, const HoldFor& holder) noexcept {
    const auto server = servers_.find(holder.server);
    switch (part) {
        case HoldPart::kPlace:
            --runningOf_[kindIndex(holder.kind)];
            return;
        case HoldPart::kRunBytes:
            giveBackBytes(holder.bytes);
            return;
        case HoldPart::kLane:
            releaseLane();
            return;
        case HoldPart::kAtPrompt:
            if (server != servers_.end()) {
                --server->second.atUser;
            }
            return;
        case HoldPart::kServer:
            if (server != servers_.end()) {
                ServerState& state = server->second;
                if (holder.kind == WorkKind::kWindows) {
                    --state.atUser;
                    --state.windows;
                }
                if (holder.kind == WorkKind::kCrypto) {
                    // Its next turn starts once the lane time is charged.
                    --state.cryptoRunning;
                    if (!state.waiting[kindIndex(WorkKind::kCrypto)].empty()) {
                        startTurn(state, WorkKind::kCrypto);
                    }
                }
                --state.running;
            }
            if (holder.kind == WorkKind::kWindows) {
                placePromptWaiters();
            }
            if (servers_.size() > kServersKeptIdle) {
                forgetIdleServers();
            }
            return;
        case HoldPart::kPromptPlace:
            --prompts_;
            if (server != servers_.end()) {
                --server->second.prompts;
            }
            placePromptWaiters();
            return;
        case HoldPart::kLanePrompt:
            --lanePrompts_;
            return;
        case HoldPart::kBytes:
            bytesHeld_ -= holder.bytes;
            heldBeforeRunning_ -= holder.bytes;
            return;
        case HoldPart::kLasting:
            if (server != servers_.end()) {
                --server->second.lasting;
            }
            --lasting_;
            return;
    }
}

// A server's entry stays while it has nothing under way, so that a page's
// next request finds it as it was; only when many servers have come are the
// idle ones forgotten, so that many origins leave no state behind.
void SchedulerPolicy::forgetIdleServers() {
    std::erase_if(servers_, [](const auto& entry) {
        const ServerState& state = entry.second;
        return state.waitingCount == 0 && state.atUser == 0 && state.running == 0 &&
               state.lasting == 0;
    });
}

uint64_t SchedulerPolicy::leaveStanding(ScheduledRequest* request, Hold hold, bool callerGone) {
    // Standing, it holds no thread and none of its body: only its place on
    // the desktop.
    hold.split(HoldPart::kRunBytes).reset();
    const uint64_t number = ++standingCount_;
    standing_.emplace(number, Finishing{request, std::move(hold), callerGone});
    return number;
}

void SchedulerPolicy::standingEnded(uint64_t standing) {
    const auto found = standing_.find(standing);
    if (found != standing_.end()) {
        finishing_.push_back(std::move(found->second));
        standing_.erase(found);
    }
}

void SchedulerPolicy::finishNow(ScheduledRequest* request, Hold hold, bool callerGone) {
    finishing_.push_back(Finishing{request, std::move(hold), callerGone});
}

LastingRoom SchedulerPolicy::mayLeaveLasting(const std::string& server) const {
    // A server at its own bound is told so first: its page can have its
    // window closed, while others' windows are beyond it.
    const auto found = servers_.find(server);
    if (found != servers_.end() && found->second.lasting >= limits_.lastingPerServer) {
        return LastingRoom::kServerFull;
    }
    // Lasting windows take half the desktop at most: the rest is for the
    // windows and prompts that wait for an answer.
    if (lasting_ >= std::max<size_t>(1, limits_.onDesktop / 2)) {
        return LastingRoom::kDesktopShareFull;
    }
    return LastingRoom::kFree;
}

Hold SchedulerPolicy::keepLasting(const std::string& server) {
    ++servers_[server].lasting;
    ++lasting_;
    return Hold(*this, HoldFor{0, server}, bit(HoldPart::kLasting));
}

std::vector<ScheduledRequest*> SchedulerPolicy::stop() {
    stopping_ = true;
    std::vector<ScheduledRequest*> refused;
    for (auto& [server, state] : servers_) {
        for (auto& queue : state.waiting) {
            for (const Job& job : queue) {
                refused.push_back(job.request);
            }
            queue.clear();
        }
        state.waitingCount = 0;
    }
    waitingInAll_ = 0;
    for (auto& turns : turns_) {
        turns.clear();
    }
    // Runs that wait for the lane or a prompt's place go on without them.
    for (const Waiter& waiter : laneWaiters_) {
        grants_.push_back(Grant{waiter.run.run, HoldPart::kLane, Hold()});
    }
    laneWaiters_.clear();
    for (const Waiter& waiter : promptQueue_) {
        if (const auto state = servers_.find(waiter.run.server); state != servers_.end()) {
            --state->second.prompts;
        }
        grants_.push_back(Grant{waiter.run.run, HoldPart::kPromptPlace, Hold()});
    }
    promptQueue_.clear();
    promptWaiters_ = 0;
    return refused;
}

std::vector<SchedulerPolicy::Unfinished> SchedulerPolicy::takeUnfinished() {
    std::vector<Unfinished> unfinished;
    for (auto& [number, standing] : standing_) {
        unfinished.push_back(Unfinished{standing.request, std::move(standing.hold)});
    }
    for (Finishing& finishing : finishing_) {
        unfinished.push_back(Unfinished{finishing.request, std::move(finishing.hold)});
    }
    standing_.clear();
    finishing_.clear();
    return unfinished;
}

std::vector<SchedulerPolicy::Grant> SchedulerPolicy::takeGrants() {
    return std::exchange(grants_, {});
}

SchedulerPolicy::Counts SchedulerPolicy::counts() const {
    Counts counts;
    for (const auto& [server, state] : servers_) {
        counts.waiting += state.waitingCount;
        counts.atUser += state.atUser;
    }
    counts.standingWindows = standing_.size();
    counts.lastingWindows = lasting_;
    counts.prompts = prompts_;
    counts.promptsWaiting = promptWaiters_;
    counts.lanePrompts = lanePrompts_;
    counts.laneWaiters = laneWaiters_.size();
    counts.bytesHeld = bytesHeld_;
    return counts;
}
