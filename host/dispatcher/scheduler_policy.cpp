#include "host/dispatcher/scheduler_policy.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr WorkKind kKinds[] = {WorkKind::kCrypto, WorkKind::kWindows, WorkKind::kFiles,
                               WorkKind::kGeneral};

// The requests of one size of a general or file kind that wait for memory:
// each keeps the last run place it could take against the jobs behind it.
class Keepers {
public:
    void add(const KindOrder::Place& place, uint64_t begun, size_t bytes) {
        byPlace_.push_back(Kept{place, begun});
        bytes_ = bytes;
    }
    // Once all are added: by their places in the kind's order, each with
    // the earliest turn begun of those up to it.
    void sort() {
        std::sort(byPlace_.begin(), byPlace_.end(),
                  [](const Kept& one, const Kept& other) { return one.place < other.place; });
        for (size_t kept = 1; kept < byPlace_.size(); ++kept) {
            byPlace_[kept].begun = std::min(byPlace_[kept].begun, byPlace_[kept - 1].begun);
        }
    }
    // What one of them holds, if any waits.
    std::optional<size_t> bytes() const {
        return byPlace_.empty() ? std::nullopt : std::optional<size_t>(bytes_);
    }
    // Whether one of them is ahead of a job at place in the kind's order
    // and, given the job's turn begun, in the memory's order too.
    bool ahead(const KindOrder::Place& place, std::optional<uint64_t> begun) const {
        const auto behind = std::lower_bound(
            byPlace_.begin(), byPlace_.end(), place,
            [](const Kept& kept, const KindOrder::Place& job) { return kept.place < job; });
        return behind != byPlace_.begin() && (!begun || std::prev(behind)->begun < *begun);
    }

private:
    struct Kept {
        KindOrder::Place place;
        uint64_t begun = 0;
    };
    std::vector<Kept> byPlace_;
    size_t bytes_ = 0;
};

}  // namespace

SchedulerPolicy::~SchedulerPolicy() {
    // A grant not taken gives its part back while every account stands;
    // the windows standing then give theirs back to accounts that still
    // stand too, and since a part given back only lowers counts, nothing
    // is granted meanwhile.
    grants_.clear();
}

SchedulerPolicy::SchedulerPolicy(Limits limits)
    : limits_(limits),
      waiting_(limits_, users_),
      runs_(limits_),
      memory_(limits_),
      lane_(waiting_),
      desktop_(limits_, users_),
      windowBytes_(limits_),
      servers_({&waiting_, &lane_, &desktop_}) {}

void SchedulerPolicy::settle() {
    // Idle servers are forgotten before anything is decided for the others.
    servers_.tidy();
    if (stopping_) {
        return;
    }
    // The lane: a run under way goes on at once when its turn has come; a
    // waiting request is admitted by whoever asks next, with a thread.
    if (lane_.free() && lane_.waiters() > 0) {
        const Reserve reserve = memoryReserve();
        if (const std::optional<LaneAccount::Turn> next = lane_.next(false, fitting(reserve));
            next && next->waiter) {
            giveLaneTo(*next->waiter);
        }
    }
    // The prompts' places that came free, in their order.
    if (desktop_.hasPromptWaiters()) {
        desktop_.placePromptWaiters(grants_);
    }
}

void SchedulerPolicy::giveLaneTo(size_t waiter) {
    Hold lane = lane_.giveTo(waiter);
    waiting_.runServed(lane.holder().server);
    const uint64_t run = lane.holder().run;
    grants_.push_back(HoldGrant{run, HoldPart::kLane, std::move(lane)});
}

SchedulerPolicy::Submitted SchedulerPolicy::submit(ScheduledRequest* request,
                                                   const std::string& server, WorkKind kind,
                                                   size_t bytes, LaneTime now, size_t atWindow) {
    Submitted submitted;
    if (stopping_) {
        return submitted;
    }
    waiting_.advance(now);
    servers_.know(server);
    // Only a window's body waits at its window, for as long as the user
    // takes: counted from its run's start; one that could never fit is
    // refused now rather than kept waiting for nothing.
    atWindow = kind == WorkKind::kWindows ? atWindow : 0;
    if (!windowBytes_.mayEverFit(atWindow)) {
        submitted.windowBytesFull = true;
        return submitted;
    }
    static_cast<WaitingAccount::Submitted&>(submitted) =
        waiting_.submit(request, server, kind, bytes, atWindow);
    settle();
    return submitted;
}

SchedulerPolicy::Withdrawn SchedulerPolicy::withdraw(ScheduledRequest* request) {
    Withdrawn withdrawn;
    if (waiting_.withdraw(request)) {
        withdrawn = Withdrawn{Withdrawal::kLeftItsQueue};
    } else if (const StandingWindows::CallerGone gone = standing_.callerGone(request);
               gone.standing) {
        withdrawn = Withdrawn{Withdrawal::kStandingCallerGone, *gone.standing};
    } else {
        withdrawn =
            Withdrawn{gone.finishing ? Withdrawal::kFinishesAsCancel : Withdrawal::kNotHere};
    }
    settle();
    return withdrawn;
}

std::optional<SchedulerPolicy::Admission> SchedulerPolicy::admitNext(
    std::optional<WorkKind> preferred, LaneTime now) {
    waiting_.advance(now);
    std::optional<Admission> admission = admitUnsettled(preferred);
    settle();
    return admission;
}

std::optional<SchedulerPolicy::Admission> SchedulerPolicy::admitUnsettled(
    std::optional<WorkKind> preferred) {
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
    std::vector<LaneAccount::Turn> turns =
        lane_.waitingTurns([](const WaitingJob&) { return true; });
    // Among themselves the lane's requests keep their room in the lane's
    // order: each counts as begun no later than any the lane takes after
    // it. Else a crowd's requests asked before a bank's small deadline
    // came would keep the memory it needs, and the bank would wait for
    // them all however soon its turn on the lane.
    std::sort(turns.begin(), turns.end(),
              [](const LaneAccount::Turn& one, const LaneAccount::Turn& other) {
                  return one.before(other);
              });
    for (size_t turn = turns.size(); turn > 1; --turn) {
        turns[turn - 2].begun = std::min(turns[turn - 2].begun, turns[turn - 1].begun);
    }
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
    return memory_.reserve(lanes, behindLane, waiting_, [this](const WaitingJob& job) {
        return job.kind == WorkKind::kGeneral || job.kind == WorkKind::kFiles
                   ? runs_.placesFor(job.kind, job.bytes) > 0
                   : mayStart(job.kind);
    });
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
    const bool runPlaces = kind == WorkKind::kGeneral || kind == WorkKind::kFiles;
    // The first in the memory's order (the head), when it is of this kind,
    // keeps the last run place it could take against every other job,
    // whether it waits for memory or fits now: once memory lets it start,
    // no job has taken its place meanwhile, whatever the kind's order
    // says, and small jobs still have the place large ones leave. A kind
    // of one place leaves them none: there a stream of large jobs would
    // keep them waiting for as long as it went on, so the head keeps its
    // place as the others that wait for memory keep theirs, against what
    // is behind them (see below). Small and large ones may take different
    // places: each size keeps its own.
    const WaitingJob* head = reserve.first();
    head = head != nullptr && head->kind == kind && runPlaces && runs_.leavesSmallAPlace(kind)
               ? head
               : nullptr;
    Keepers keepers[2];
    std::vector<bool> fits(turns.size(), false);
    std::vector<size_t> windows;
    for (size_t looked = 0; looked < turns.size(); ++looked) {
        const std::string& server = turns[looked];
        // A server's prompt or window holds back its windows, and so does
        // a crypto request under way, which may yet come to a prompt.
        if (kind == WorkKind::kWindows && (desktop_.hasWindow(server) || !lane_.mayTake(server))) {
            continue;
        }
        const WaitingJob& first = waiting_.first(server, kind);
        fits[looked] = memory_.fitsBeside(first, reserve);
        if (kind == WorkKind::kWindows) {
            windows.push_back(looked);
        }
        if (!fits[looked] && runPlaces && &first != head) {
            keepers[memory_.isSmall(first.bytes) ? 1 : 0].add(order.placeOf(server),
                                                              order.begunOf(server), first.bytes);
        }
    }
    for (Keepers& kept : keepers) {
        kept.sort();
    }
    fitWindowBytes(windows, fits);
    // Of the servers with requests of the kind waiting, the one whose turn
    // is first in the order; for windows, the user's own servers before the
    // others.
    size_t chosen = turns.size();
    bool chosenUsers = false;
    KindOrder::Place chosenPlace{};
    for (size_t looked = 0; looked < turns.size(); ++looked) {
        if (!fits[looked]) {
            continue;
        }
        const std::string& server = turns[looked];
        const KindOrder::Place place = order.placeOf(server);
        if (runPlaces) {
            // A job finds a place its size may take, one that neither the
            // head nor a request ahead of it waiting for memory would then
            // lack: work asked after them never takes the place they will
            // need, and a small job starts beside the large ones that wait
            // (backfilling), never delaying the head. Large ones meet in
            // the memory's order too, by when their turns began: a large
            // job ahead there fits before any behind it does, so were a
            // place kept for one behind it, each would wait for the other
            // while nothing runs.
            const WaitingJob& job = waiting_.first(server, kind);
            const bool large = !memory_.isSmall(job.bytes);
            const uint64_t begun = order.begunOf(server);
            const bool takesHeads =
                head != nullptr && head != &job && runs_.takesPlaceOf(kind, job.bytes, head->bytes);
            const bool takesKept =
                std::any_of(std::begin(keepers), std::end(keepers), [&](const Keepers& kept) {
                    const bool bothLarge = large && &kept == &keepers[0];
                    return kept.bytes() &&
                           kept.ahead(place, bothLarge ? std::optional(begun) : std::nullopt) &&
                           runs_.takesPlaceOf(kind, job.bytes, *kept.bytes());
                });
            if (runs_.placesFor(kind, job.bytes) == 0 || takesHeads || takesKept) {
                continue;
            }
        }
        const bool users = kind == WorkKind::kWindows && users_.contains(server);
        if (chosen == turns.size() || (users && !chosenUsers) ||
            (users == chosenUsers && place < chosenPlace)) {
            chosen = looked;
            chosenUsers = users;
            chosenPlace = place;
        }
    }
    if (chosen == turns.size()) {
        return std::nullopt;
    }
    return admitFirstWaiting(kind, chosen);
}

void SchedulerPolicy::fitWindowBytes(std::vector<size_t>& windows, std::vector<bool>& fits) const {
    const std::deque<std::string>& turns = waiting_.turns(WorkKind::kWindows);
    const KindOrder& order = waiting_.order(WorkKind::kWindows);
    const auto job = [&](size_t looked) -> const WaitingJob& {
        return waiting_.first(turns[looked], WorkKind::kWindows);
    };
    // In the windows' order, the user's servers first.
    std::sort(windows.begin(), windows.end(), [&](size_t one, size_t other) {
        const bool oneUsers = users_.contains(turns[one]);
        const bool otherUsers = users_.contains(turns[other]);
        return oneUsers != otherUsers ? oneUsers
                                      : order.placeOf(turns[one]) < order.placeOf(turns[other]);
    });
    // A save that would bring its server beyond half of what saves share
    // waits while another server's save within it waits: one server never
    // keeps the others' saves waiting with more than half.
    const size_t withinHalf =
        static_cast<size_t>(std::count_if(windows.begin(), windows.end(), [&](size_t looked) {
            return !WindowBytesAccount::isSmall(job(looked).atWindow) &&
                   !windowBytes_.beyondHalf(turns[looked], job(looked).atWindow);
        }));
    // A save that does not fit keeps its room: none behind it in the order
    // takes the bytes it waits for, so it waits only for windows to end.
    // The choosers' bodies take the reserve and wait for no save.
    size_t savesAhead = 0;
    for (const size_t looked : windows) {
        const size_t bytes = job(looked).atWindow;
        if (WindowBytesAccount::isSmall(bytes)) {
            fits[looked] = fits[looked] && windowBytes_.fits(bytes, 0);
            continue;
        }
        if (windowBytes_.beyondHalf(turns[looked], bytes) && withinHalf > 0) {
            fits[looked] = false;
            continue;
        }
        const bool bytesFit = windowBytes_.fits(bytes, savesAhead);
        savesAhead += bytesFit ? 0 : bytes;
        fits[looked] = fits[looked] && bytesFit;
    }
}

std::optional<SchedulerPolicy::Admission> SchedulerPolicy::takeLaneTurn(const Reserve& reserve) {
    const std::optional<LaneAccount::Turn> next = lane_.next(false, fitting(reserve));
    if (!next) {
        return std::nullopt;
    }
    if (next->waiter) {
        // A run under way goes on first: settle gives it the lane.
        return std::nullopt;
    }
    return admitFirstWaiting(WorkKind::kCrypto, next->turn);
}

SchedulerPolicy::Admission SchedulerPolicy::admitFirstWaiting(WorkKind kind, size_t turn) {
    WaitingAccount::Admitted admitted = waiting_.admitFirst(kind, turn);
    const WaitingJob& job = admitted.job;
    const HoldFor holder{servers_.numberRun(), job.server,   kind,          job.bytes,
                         job.arrival,          job.atWindow, admitted.begun};
    // Each account that bounds the run takes its part.
    Hold hold = memory_.take(holder);
    hold.join(servers_.take(holder));
    hold.join(windowBytes_.take(holder));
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
    waiting_.advance(now);
    if (admission.finishing) {
        // Its window is still on the desktop: it keeps what it holds.
        standing_.putBackFinishing(StandingWindows::Window{
            admission.request, std::move(admission.hold), admission.callerGone});
        settle();
        return;
    }
    const HoldFor holder = admission.hold.holder();
    admission.hold.reset();
    // Decided before it waits again: it has no thread, and a run that waits
    // for the lane has one, so what it gave back goes on without it.
    settle();
    servers_.know(holder.server);
    waiting_.putBack(admission.request, holder);
}

void SchedulerPolicy::runEnded(Hold hold, LaneTime now) {
    waiting_.advance(now);
    const bool cryptoRun = hold.holds(HoldPart::kCryptoRun);
    const std::string server = hold.holder().server;
    hold.reset();
    if (cryptoRun) {
        waiting_.cryptoRunEnded(server);
    }
    settle();
}

uint64_t SchedulerPolicy::leaveStanding(ScheduledRequest* request, Hold hold, bool callerGone) {
    const uint64_t standing = standing_.leave(request, std::move(hold), callerGone);
    settle();
    return standing;
}

void SchedulerPolicy::standingEnded(uint64_t standing) {
    standing_.ended(standing);
    settle();
}

void SchedulerPolicy::finishNow(ScheduledRequest* request, Hold hold, bool callerGone) {
    standing_.finishNow(StandingWindows::Window{request, std::move(hold), callerGone});
    settle();
}

LastingRoom SchedulerPolicy::leaveLasting(const std::string& server, Hold& into) {
    servers_.know(server);
    return desktop_.leaveLasting(server, into);
}

Hold SchedulerPolicy::keepLasting(const std::string& server, Hold& run) {
    servers_.know(server);
    return desktop_.keepLasting(server, run);
}

void SchedulerPolicy::atPrompt(Hold& run, LaneTime now) {
    waiting_.advance(now);
    lane_.atPrompt(run);
    settle();
}

bool SchedulerPolicy::backFromPrompt(Hold& run, LaneTime now) {
    waiting_.advance(now);
    // Back from the prompt, the run takes its turn like any other: it never
    // works beside the lane's holder.
    return askLaneAgain(run, HoldPart::kAtPrompt);
}

bool SchedulerPolicy::yieldLane(Hold& run, LaneTime now) {
    waiting_.advance(now);
    // Between slices the run takes its turn again, behind those that waited
    // while it ran, and goes on at once when none does.
    return askLaneAgain(run, HoldPart::kLane);
}

bool SchedulerPolicy::askLaneAgain(Hold& run, HoldPart leaving) {
    if (!lane_.askAgain(run, leaving)) {
        return false;
    }
    waiting_.runAsks(run.holder().server, run.holder().begun, run.holder().bytes);
    settle();
    return true;
}

void SchedulerPolicy::giveIdleLane(LaneTime now) {
    waiting_.advance(now);
    if (lane_.free() && !stopping_) {
        const Reserve none;
        if (const std::optional<LaneAccount::Turn> next = lane_.next(true, fitting(none));
            next && next->waiter) {
            giveLaneTo(*next->waiter);
        }
    }
    settle();
}

void SchedulerPolicy::leaveLaneWait(uint64_t run) {
    if (const std::optional<std::string> server = lane_.leaveWait(run)) {
        waiting_.runLeft(*server);
    }
    settle();
}

void SchedulerPolicy::leavePromptWait(uint64_t run) {
    desktop_.leavePromptWait(run);
    settle();
}

SchedulerPolicy::PromptPlace SchedulerPolicy::askPromptPlace(Hold& run, bool keepsLane) {
    if (stopping_) {
        return PromptPlace::kRefused;
    }
    const PromptPlace place = desktop_.askPromptPlace(run, keepsLane, grants_);
    settle();
    return place;
}

void SchedulerPolicy::promptEnded(Hold& run) {
    desktop_.promptEnded(run);
    settle();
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

void SchedulerPolicy::gaveBack() {
    settle();
}

std::vector<ScheduledRequest*> SchedulerPolicy::stop() {
    stopping_ = true;
    std::vector<ScheduledRequest*> refused = waiting_.stop();
    // Runs that wait for the lane or a prompt's place go on without them.
    for (const HoldFor& waiter : lane_.stop()) {
        waiting_.runLeft(waiter.server);
        grants_.push_back(HoldGrant{waiter.run, HoldPart::kLane, Hold()});
    }
    desktop_.stop(grants_);
    settle();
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
