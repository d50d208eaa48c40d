#include "host/dispatcher/scheduler_policy.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

constexpr WorkKind kKinds[] = {WorkKind::kCrypto, WorkKind::kWindows, WorkKind::kFiles,
                               WorkKind::kGeneral};

}  // namespace

SchedulerPolicy::~SchedulerPolicy() {
    // A grant not taken gives its part back, and that may grant a waiting
    // run: each is dropped out of the list, while every account stands,
    // until none is left.
    while (!grants_.empty()) {
        HoldGrants untaken = std::exchange(grants_, {});
    }
}

SchedulerPolicy::SchedulerPolicy(Limits limits)
    : limits_(limits),
      waiting_(limits_, users_),
      runs_(limits_),
      memory_(limits_),
      lane_(waiting_, *this, grants_),
      desktop_(limits_, users_, grants_),
      windowBytes_(limits_),
      servers_({&waiting_, &lane_, &desktop_}) {}

SchedulerPolicy::Submitted SchedulerPolicy::submit(ScheduledRequest* request,
                                                   const std::string& server, WorkKind kind,
                                                   size_t bytes, size_t atWindow) {
    Submitted submitted;
    if (stopping_) {
        return submitted;
    }
    servers_.know(server);
    // Only a window's body waits at its window, for as long as the user
    // takes; it counts from now on, while it waits too.
    atWindow = kind == WorkKind::kWindows ? atWindow : 0;
    if (atWindow > 0 && !windowBytes_.fits(server, atWindow)) {
        submitted.windowBytesFull = true;
        return submitted;
    }
    static_cast<WaitingAccount::Submitted&>(submitted) =
        waiting_.submit(request, server, kind, bytes, atWindow);
    if (submitted.pushedOut != nullptr) {
        windowBytes_.leave(submitted.pushedOut);
    }
    if (submitted.queued && atWindow > 0) {
        windowBytes_.wait(request, HoldFor{0, server, kind, bytes, 0, 0, 0, atWindow});
    }
    return submitted;
}

SchedulerPolicy::Withdrawn SchedulerPolicy::withdraw(ScheduledRequest* request) {
    if (waiting_.withdraw(request)) {
        windowBytes_.leave(request);
        return Withdrawn{Withdrawal::kLeftItsQueue};
    }
    const StandingWindows::CallerGone gone = standing_.callerGone(request);
    if (gone.standing) {
        return Withdrawn{Withdrawal::kStandingCallerGone, *gone.standing};
    }
    return Withdrawn{gone.finishing ? Withdrawal::kFinishesAsCancel : Withdrawal::kNotHere};
}

std::optional<SchedulerPolicy::Admission> SchedulerPolicy::admitNext(
    std::optional<WorkKind> preferred, LaneTime now) {
    lane_.tick(now);
    if (stopping_) {
        return std::nullopt;
    }
    // A window that answered is finished first: its user waits for it. A
    // save's data is decoded now, and counted so (a cancel decodes none).
    if (std::optional<StandingWindows::Window> finishing = standing_.takeFinishing()) {
        Hold& hold = finishing->hold;
        if (!finishing->callerGone && hold.holds(HoldPart::kWindowBytes) &&
            !hold.holds(HoldPart::kFinishBytes)) {
            hold.join(memory_.takeFinishing(hold.holder()));
        }
        return Admission{finishing->request, std::move(hold), true, finishing->callerGone};
    }
    const Reserve reserve = memoryReserve();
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
        case WorkKind::kFiles:
            return runs_.mayStart(kind);
        case WorkKind::kCrypto:
            return lane_.free();
        case WorkKind::kWindows:
            return desktop_.mayShowWindow();
    }
    return false;
}

void SchedulerPolicy::userActed(const std::string& server) {
    users_.add(server);
}

SchedulerPolicy::Reserve SchedulerPolicy::memoryReserve() const {
    // The lane's next large and next small request by its order, and its
    // other large ones, which keep their room only against what was asked
    // after them.
    const std::vector<LaneAccount::Turn> turns =
        lane_.waitingTurns([](const WaitingJob&) { return true; });
    std::optional<LaneAccount::Turn> next[2];
    for (const LaneAccount::Turn& turn : turns) {
        std::optional<LaneAccount::Turn>& kept = next[memory_.isSmall(turn.job->bytes) ? 1 : 0];
        if (!kept || turn.before(*kept)) {
            kept = turn;
        }
    }
    std::vector<Reserve::Entry> lanes;
    for (const std::optional<LaneAccount::Turn>& turn : next) {
        if (turn) {
            lanes.push_back(Reserve::Entry{turn->job, turn->begun, true});
        }
    }
    std::vector<Reserve::Entry> behindLane;
    for (const LaneAccount::Turn& turn : turns) {
        if (!memory_.isSmall(turn.job->bytes) && turn.job != next[0]->job) {
            behindLane.push_back(Reserve::Entry{turn.job, turn.begun, false});
        }
    }
    return memory_.reserve(lanes, behindLane, waiting_,
                           [this](WorkKind kind) { return mayStart(kind); });
}

LaneAccount::Fits SchedulerPolicy::fitting(const Reserve& reserve) const {
    return [this, &reserve](const WaitingJob& job) { return memory_.fitsBeside(job, reserve); };
}

std::optional<SchedulerPolicy::Admission> SchedulerPolicy::admitOf(WorkKind kind,
                                                                   const Reserve& reserve) {
    if (!mayStart(kind)) {
        return std::nullopt;
    }
    if (kind == WorkKind::kCrypto) {
        return takeLaneTurn(reserve);
    }
    const std::deque<std::string>& turns = waiting_.turns(kind);
    const KindOrder& order = waiting_.order(kind);
    // Of the servers with requests of the kind waiting, the one whose turn
    // starts first; for windows, the user's own servers before the others.
    size_t chosen = turns.size();
    bool chosenUsers = false;
    int64_t chosenStart = 0;
    uint64_t chosenBegun = 0;
    // The request of this kind that waits for memory alone and whose turn
    // starts first, and whether it is first in the memory's order.
    std::optional<std::pair<int64_t, uint64_t>> waitsForMemory;
    bool firstWaitsForMemory = false;
    for (size_t looked = 0; looked < turns.size(); ++looked) {
        const std::string& server = turns[looked];
        // A server's prompt or window holds back its windows, and so does
        // a crypto request under way, which may yet come to a prompt.
        if (kind == WorkKind::kWindows && (desktop_.hasWindow(server) || !lane_.mayTake(server))) {
            continue;
        }
        const WaitingJob& first = waiting_.first(server, kind);
        if (!memory_.fitsBeside(first, reserve)) {
            firstWaitsForMemory = firstWaitsForMemory || reserve.first() == &first;
            const std::pair<int64_t, uint64_t> turn{order.startOf(server), order.begunOf(server)};
            waitsForMemory = std::min(waitsForMemory.value_or(turn), turn);
            continue;
        }
        const bool users = kind == WorkKind::kWindows && users_.contains(server);
        const int64_t start = order.startOf(server);
        const uint64_t begun = order.begunOf(server);
        if (chosen == turns.size() || (users && !chosenUsers) ||
            (users == chosenUsers &&
             (start < chosenStart || (start == chosenStart && begun < chosenBegun)))) {
            chosen = looked;
            chosenUsers = users;
            chosenStart = start;
            chosenBegun = begun;
        }
    }
    if (chosen == turns.size()) {
        return std::nullopt;
    }
    // The last free run place is kept, as its room is, for the request first
    // in the memory's order, and for one that waits for memory ahead of the
    // chosen one in the kind's order: work asked after it never takes the
    // place it will need.
    const bool behindMemory =
        waitsForMemory && *waitsForMemory < std::make_pair(chosenStart, chosenBegun);
    if ((firstWaitsForMemory || behindMemory) && kind != WorkKind::kWindows &&
        runs_.lastPlace(kind)) {
        return std::nullopt;
    }
    return admitFirstWaiting(kind, chosen);
}

std::optional<SchedulerPolicy::Admission> SchedulerPolicy::takeLaneTurn(const Reserve& reserve) {
    const std::optional<LaneAccount::Turn> next = lane_.next(false, fitting(reserve));
    if (!next) {
        return std::nullopt;
    }
    if (next->waiter) {
        lane_.giveTo(*next->waiter);
        return std::nullopt;
    }
    return admitFirstWaiting(WorkKind::kCrypto, next->turn);
}

SchedulerPolicy::Admission SchedulerPolicy::admitFirstWaiting(WorkKind kind, size_t turn) {
    WaitingAccount::Admitted admitted = waiting_.admitFirst(kind, turn);
    const WaitingJob& job = admitted.job;
    const HoldFor holder{
        servers_.numberRun(), job.server,           kind,         job.bytes,          job.arrival,
        admitted.turn.start,  admitted.turn.finish, job.atWindow, admitted.turn.begun};
    // Each account that bounds the run takes its part.
    Hold hold = memory_.take(holder);
    hold.join(servers_.take(holder));
    hold.join(windowBytes_.admit(job.request));
    switch (kind) {
        case WorkKind::kCrypto:
            hold.join(lane_.take(holder));
            break;
        case WorkKind::kWindows:
            hold.join(desktop_.takeWindow(holder));
            break;
        case WorkKind::kGeneral:
        case WorkKind::kFiles:
            hold.join(runs_.take(holder));
            break;
    }
    return Admission{job.request, std::move(hold)};
}

void SchedulerPolicy::putBack(Admission admission, LaneTime now) {
    lane_.tick(now);
    if (admission.finishing) {
        // Its window is still on the desktop: it keeps what it holds.
        standing_.putBackFinishing(StandingWindows::Window{
            admission.request, std::move(admission.hold), admission.callerGone});
        return;
    }
    const HoldFor holder = admission.hold.holder();
    windowBytes_.waitAgain(admission.request, admission.hold.split(HoldPart::kWindowBytes));
    admission.hold.reset();
    servers_.know(holder.server);
    waiting_.putBack(admission.request, holder);
}

void SchedulerPolicy::runEnded(Hold hold, LaneTime now) {
    lane_.tick(now);
    hold.reset();
}

uint64_t SchedulerPolicy::leaveStanding(ScheduledRequest* request, Hold hold, bool callerGone) {
    return standing_.leave(request, std::move(hold), callerGone);
}

void SchedulerPolicy::standingEnded(uint64_t standing) {
    standing_.ended(standing);
}

void SchedulerPolicy::finishNow(ScheduledRequest* request, Hold hold, bool callerGone) {
    standing_.finishNow(StandingWindows::Window{request, std::move(hold), callerGone});
}

LastingRoom SchedulerPolicy::mayLeaveLasting(const std::string& server) const {
    return desktop_.mayLeaveLasting(server);
}

Hold SchedulerPolicy::keepLasting(const std::string& server) {
    servers_.know(server);
    return desktop_.keepLasting(server);
}

void SchedulerPolicy::atPrompt(Hold& run, LaneTime now) {
    lane_.tick(now);
    lane_.atPrompt(run);
}

bool SchedulerPolicy::backFromPrompt(Hold& run, LaneTime now) {
    // Back from the prompt, the run takes its turn like any other: it never
    // works beside the lane's holder.
    lane_.tick(now);
    return lane_.askAgain(run, HoldPart::kAtPrompt);
}

bool SchedulerPolicy::yieldLane(Hold& run, LaneTime now) {
    // Charged with the slice, the run takes its turn again: a server that
    // used less goes first, and this one goes on at once when none does.
    lane_.tick(now);
    return lane_.askAgain(run, HoldPart::kLane);
}

void SchedulerPolicy::laneFreed() {
    // A run under way goes on at once when its turn has come; a waiting
    // request is admitted by whoever asks next.
    const Reserve reserve = memoryReserve();
    if (const std::optional<LaneAccount::Turn> next = lane_.next(false, fitting(reserve));
        next && next->waiter) {
        lane_.giveTo(*next->waiter);
    }
}

void SchedulerPolicy::giveIdleLane(LaneTime now) {
    lane_.tick(now);
    if (!lane_.free()) {
        return;
    }
    const Reserve none;
    if (const std::optional<LaneAccount::Turn> next = lane_.next(true, fitting(none));
        next && next->waiter) {
        lane_.giveTo(*next->waiter);
    }
}

void SchedulerPolicy::leaveLaneWait(uint64_t run) {
    lane_.leaveWait(run);
}

void SchedulerPolicy::leavePromptWait(uint64_t run) {
    desktop_.leavePromptWait(run);
}

SchedulerPolicy::PromptPlace SchedulerPolicy::askPromptPlace(Hold& run, bool keepsLane) {
    if (stopping_) {
        return PromptPlace::kRefused;
    }
    return desktop_.askPromptPlace(run, keepsLane);
}

void SchedulerPolicy::promptEnded(Hold& run) {
    desktop_.promptEnded(run);
}

std::vector<SchedulerPolicy::Grant> SchedulerPolicy::takeGrants() {
    return std::exchange(grants_, {});
}

std::optional<Hold> SchedulerPolicy::holdBytes(size_t bytes) {
    const Reserve reserve = memoryReserve();
    if (stopping_) {
        return std::nullopt;
    }
    return memory_.holdBefore(bytes, reserve);
}

std::vector<ScheduledRequest*> SchedulerPolicy::stop() {
    stopping_ = true;
    std::vector<ScheduledRequest*> refused = waiting_.stop();
    for (const ScheduledRequest* request : refused) {
        windowBytes_.leave(request);
    }
    // Runs that wait for the lane or a prompt's place go on without them.
    lane_.stop();
    desktop_.stop();
    return refused;
}

std::vector<SchedulerPolicy::Unfinished> SchedulerPolicy::takeUnfinished() {
    std::vector<Unfinished> unfinished;
    for (StandingWindows::Window& window : standing_.takeAll()) {
        unfinished.push_back(Unfinished{window.request, std::move(window.hold)});
    }
    return unfinished;
}

SchedulerPolicy::Counts SchedulerPolicy::counts() const {
    Counts counts;
    counts.waiting = waiting_.waiting();
    counts.atUser = desktop_.windowsAtUser() + lane_.atPrompts();
    counts.standingWindows = standing_.standing();
    counts.lastingWindows = desktop_.lasting();
    counts.prompts = desktop_.prompts();
    counts.promptsWaiting = desktop_.promptsWaiting();
    counts.lanePrompts = desktop_.lanePrompts();
    counts.laneWaiters = lane_.waiters();
    counts.bytesHeld = memory_.held();
    counts.bytesAtWindows = windowBytes_.held();
    counts.running = runs_.running(WorkKind::kGeneral) + runs_.running(WorkKind::kFiles);
    counts.laneHolders = lane_.holders();
    return counts;
}
