#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/lasting_room.h"
#include "host/dispatcher/scheduler_hold.h"
#include "host/dispatcher/work_kind.h"

class ScheduledRequest;

// The crypto lane's time in nanoseconds, as the caller's clock reads it.
using LaneTime = int64_t;

// Who goes first among the host's requests, and what each may hold. It holds
// no thread and no clock and never waits: events come in (with the time,
// where the lane's charges need it), decisions come out, and what a decision
// gives a run under way (the lane, a prompt's place) waits in takeGrants()
// for the caller to hand over. One caller at a time.
//
// Requests wait in a queue per server and kind. Each kind has one order, as
// start-time fair queueing has: a server's next turn starts at the later of
// its last finish and the kind's virtual time (the start of the turn last
// given), so a server that comes, or comes back after being forgotten,
// starts now and never ahead of those already waiting; ties go by the
// request's arrival. A turn costs one for windows, files and general work,
// and on the crypto lane the time it held the lane (time at a prompt not
// charged). For the desktop and prompts, the servers the user dealt with in
// this run of the host (answered a window or prompt, or signed with a key)
// go before the others, each class in that order.
//
// A server shows one window or prompt at a time: while its prompt stands
// its further window and crypto requests wait; while its window stands its
// further windows wait and its crypto requests run, up to a prompt, which
// waits for the window's end. The prompt of the run that keeps the lane
// (the qzm device) has a place of its own and is shown at once, beside its
// server's window too. Windows are bounded on the desktop in total, lasting
// ones to half of it, and prompts by a bound of their own.
class SchedulerPolicy : private HoldAccount {
public:
    struct Limits {
        // Requests that may run at once, by kind (crypto: one, by its lane).
        size_t generalAtOnce = 4;
        size_t filesAtOnce = 2;
        // Requests of one server that may wait, whatever their kind.
        size_t waitingPerServer = 64;
        // Requests of all servers together that may wait: each holds a
        // connection of the host's worker, whose connections are bounded.
        size_t waitingInAll = 512;
        // The memory the requests under way may hold together: one that
        // would hold more waits, its body unread, until enough is given
        // back. An eighth is kept for small requests (a 512th of the bound
        // at most each), so that a page that holds little is never held up
        // by those that hold much; of the rest, one request alone runs
        // however much it holds.
        size_t bytesInFlight = size_t{512} * 1024 * 1024;
        // Dialog programs of all servers standing on the desktop at once
        // (windows, those that outlived their requests, and prompts): a
        // window beyond waits, holding no thread, in fair order.
        size_t onDesktop = 16;
        // Prompts standing at once, each holding its request's thread, and
        // the requests that may wait for a place with their threads; beyond
        // them a prompt is refused.
        size_t promptsAtOnce = 8;
        size_t promptsWaiting = 8;
        // Windows of one server that outlive their requests (certificate
        // windows).
        size_t lastingPerServer = 1;
    };

    explicit SchedulerPolicy(Limits limits) : limits_(limits) {}
    // Every hold it gave is gone by then.
    ~SchedulerPolicy() = default;
    SchedulerPolicy(const SchedulerPolicy&) = delete;
    SchedulerPolicy& operator=(const SchedulerPolicy&) = delete;

    // A request submitted: queued, or refused (queued false) when its server
    // has as many waiting as it may or the policy stopped. When all that
    // waits is full, a request of a server holding fewer than the server
    // holding most, even with it, gets in, and of the servers holding most
    // the one last in the places' fair order gives up its newest request
    // (the user's own servers last). One that would bring its server level
    // with the most is weighed among them, and refused when it comes last;
    // one of a server holding most is refused.
    struct Submitted {
        bool queued = false;
        ScheduledRequest* pushedOut = nullptr;
    };
    Submitted submit(ScheduledRequest* request, const std::string& server, WorkKind kind,
                     size_t bytes);

    // A request to run now, with what it holds for its run: a standing
    // window to finish first, then preferred, then the kinds in turn.
    // Nothing when none may run.
    struct Admission {
        ScheduledRequest* request = nullptr;
        Hold hold;
        // Its window stood: this run finishes it (callerGone: as a cancel).
        bool finishing = false;
        bool callerGone = false;
    };
    std::optional<Admission> admitNext(std::optional<WorkKind> preferred, LaneTime now);
    // An admission that got no thread: it waits first, its server's place
    // as before. A standing window's finishing run keeps its hold.
    void putBack(Admission admission, LaneTime now);
    // A run ended: what it held is given back.
    void runEnded(Hold hold, LaneTime now);

    // The request's caller has gone. Waiting, it left its queue; its window
    // standing or to be finished, it is finished as a cancel.
    enum class Withdrawal { kNotHere, kLeftItsQueue, kFinishesAsCancel, kStandingCallerGone };
    struct Withdrawn {
        Withdrawal what = Withdrawal::kNotHere;
        uint64_t standing = 0;
    };
    Withdrawn withdraw(ScheduledRequest* request);

    // A run left its window standing, keeping its hold: the window's number.
    uint64_t leaveStanding(ScheduledRequest* request, Hold hold, bool callerGone);
    // The window answered, ran out of time, or its caller went: it is to be
    // finished (also at once, for a window nobody can watch).
    void standingEnded(uint64_t standing);
    void finishNow(ScheduledRequest* request, Hold hold, bool callerGone);

    LastingRoom mayLeaveLasting(const std::string& server) const;
    Hold keepLasting(const std::string& server);

    // A crypto run waits for the user at a prompt: it lets the lane go.
    void atPrompt(Hold& run, LaneTime now);
    // Back from it, the run asks for the lane: false when it was at none.
    bool backFromPrompt(Hold& run, LaneTime now);
    // Between slices: a run that holds the lane lets it go and asks for it
    // again; false when it held none.
    bool yieldLane(Hold& run, LaneTime now);
    // The lane is free while runs wait for it (their turn's request got no
    // thread, or none can be started): the next of them takes it.
    void giveIdleLane(LaneTime now);
    // A run that waited for the lane or a prompt's place no longer does.
    void leaveLaneWait(uint64_t run);
    void leavePromptWait(uint64_t run);

    // A prompt asks for its place: granted (the place joins run), to wait
    // for a grant, or refused. When all places to wait are taken, one of a
    // server holding fewer prompts than the server holding most takes the
    // place of the last in line of those servers, who is refused. A prompt
    // that keeps the lane while it stands takes the lane's own place at once.
    enum class PromptPlace { kGranted, kWaits, kRefused };
    PromptPlace askPromptPlace(Hold& run, bool keepsLane = false);
    // The prompt ended: its place is given back.
    void promptEnded(Hold& run);

    // What the lane or a prompt's place went to meanwhile: a hold to join
    // the run's, or no hold (a prompt's place refused).
    struct Grant {
        uint64_t run = 0;
        HoldPart part = HoldPart::kLane;
        Hold hold;
    };
    std::vector<Grant> takeGrants();

    // Memory held before a request runs, while it fits in the large share
    // beside what the reserved large request needs.
    std::optional<Hold> holdBytes(size_t bytes);

    // The user answered a window or prompt of the server, or its key
    // signed: its windows and prompts go first from now on.
    void userActed(const std::string& server);

    // Stops: nothing more is queued or admitted; what waits is returned to
    // be refused.
    std::vector<ScheduledRequest*> stop();
    bool stopping() const { return stopping_; }
    // After the runs under way have ended: the windows left to finish.
    struct Unfinished {
        ScheduledRequest* request = nullptr;
        Hold hold;
    };
    std::vector<Unfinished> takeUnfinished();

    struct Counts {
        size_t waiting = 0;
        size_t atUser = 0;
        // Windows standing while their requests hold no thread, windows
        // that outlived their requests, and prompts standing.
        size_t standingWindows = 0;
        size_t lastingWindows = 0;
        size_t prompts = 0;
        // Prompts that wait for a place, each with its thread.
        size_t promptsWaiting = 0;
        // The prompt of the run that keeps the lane (one or none).
        size_t lanePrompts = 0;
        // Crypto runs under way that wait for the lane to go on: back from
        // a prompt, or between slices.
        size_t laneWaiters = 0;
        // The memory the requests under way hold (bytesToHold), with what
        // is held before requests run (holdBytes).
        size_t bytesHeld = 0;
    };
    Counts counts() const;

private:
    struct Job {
        ScheduledRequest* request = nullptr;
        std::string server;
        WorkKind kind = WorkKind::kGeneral;
        uint64_t arrival = 0;
        size_t bytes = 0;
        // Where its waiting place's turn starts in the places' order.
        int64_t place = 0;
    };
    struct ServerState {
        std::deque<Job> waiting[kWorkKinds];
        size_t waitingCount = 0;
        // Window requests running and crypto requests waiting at a prompt.
        size_t atUser = 0;
        size_t cryptoRunning = 0;
        // Of atUser, the windows: running as window work or standing.
        size_t windows = 0;
        size_t lasting = 0;
        size_t running = 0;
        // Per kind, where its first waiting request's turn starts and where
        // its last turn finished (crypto: the time its requests held the
        // lane).
        int64_t start[kWorkKinds] = {0, 0, 0, 0};
        int64_t finish[kWorkKinds] = {0, 0, 0, 0};
        // Its prompts standing or waiting, and where its last prompt's turn
        // finished (0: it had none since it came).
        size_t prompts = 0;
        int64_t promptFinish = 0;
        // Where the turn of its last waiting place finished: a place costs
        // one, pushed out or not.
        int64_t placeFinish = 0;
    };
    // A standing window's run, or one to be finished.
    struct Finishing {
        ScheduledRequest* request = nullptr;
        Hold hold;
        bool callerGone = false;
    };
    // A run under way that waits for the lane or for a prompt's place.
    struct Waiter {
        HoldFor run;
        // Prompts only: counted among those that wait for a place, and
        // their order.
        bool counted = false;
        bool users = false;
        bool renewed = false;
        int64_t start = 0;
        uint64_t asked = 0;
    };
    // Who may take the lane next: the first waiting crypto job of the
    // server at turns_[crypto][turn], or a run under way that waits.
    struct LaneTurn {
        size_t turn = 0;
        std::optional<size_t> waiter;
        int64_t start = 0;
        // The lane time its server used before.
        int64_t used = 0;
        uint64_t arrival = 0;
        size_t bytes = 0;

        // Of turns that start alike, the server that used the lane less,
        // then the job that came first: a server that comes never loses a
        // tie to those that held the lane before it.
        bool before(const LaneTurn& other) const {
            if (start != other.start) {
                return start < other.start;
            }
            return used != other.used ? used < other.used : arrival < other.arrival;
        }
    };

    // The large request whose room is kept while it waits: the lane's next
    // large one by the lane's order, or a large request of another kind that
    // came before it.
    struct MemoryReserve {
        const Job* job = nullptr;
    };

    void giveBack(HoldPart part, const HoldFor& holder) noexcept override;

    std::optional<Job> makeRoomFor(const std::string& server, int64_t place);
    // The places' virtual time: the earliest turn of those waiting.
    int64_t placeTime();
    void enqueue(Job job, bool first);
    Job removeWaiting(ServerState& state, const std::string& server, WorkKind kind,
                      size_t position);
    // Where the server's next turn of kind starts: now, or after its last.
    void startTurn(ServerState& state, WorkKind kind);
    std::optional<Admission> admitOf(WorkKind kind, const MemoryReserve& reserve);
    Admission admitFirstWaiting(WorkKind kind, size_t turn);
    bool mayStart(WorkKind kind) const;
    size_t onDesktop() const;
    bool isUsers(const std::string& server) const;
    void forgetIdleServers();

    // Memory (scheduler_policy_memory.cpp).
    bool isSmall(size_t bytes) const;
    size_t largeShare() const;
    size_t largeHeld() const;
    MemoryReserve memoryReserve() const;
    // Whether bytes fit beside what is held; a large job that is not the
    // reserved one also beside what that one needs.
    bool fits(size_t bytes) const;
    bool fitsBeside(const Job& job, const MemoryReserve& reserve) const;
    void takeBytes(size_t bytes);
    void giveBackBytes(size_t bytes);

    // The lane (scheduler_policy_lane.cpp).
    // A server's crypto requests run one at a time, and wait while its
    // prompt stands.
    static bool laneMayTake(const ServerState& state);
    std::optional<LaneTurn> nextOnLane(bool waitersOnly, const MemoryReserve& reserve) const;
    std::optional<Admission> takeLaneTurn(const MemoryReserve& reserve);
    void holdLane(const std::string& server);
    void giveLane(size_t waiter);
    void releaseLane();
    void askLane(const Hold& run);
    // The run gives up what it held (the lane, or its place at a prompt)
    // and asks for the lane; false when it held nothing of the kind.
    bool askLaneAgain(Hold& run, HoldPart leaving, LaneTime now);

    // Prompts (scheduler_policy_user.cpp). Prompts that wait take the places
    // that came free in their order; a prompt refused meanwhile is told so.
    void placePromptWaiters();
    void grantPromptPlace(Waiter& waiter);
    // Takes a place to wait for waiter, giving the last in line of the
    // servers holding most its refusal; false when waiter is refused.
    bool takeWaitingPlace(Waiter& waiter);
    void refusePromptWaiter(size_t position);

    const Limits limits_;
    bool stopping_ = false;
    LaneTime now_ = 0;
    std::map<std::string, ServerState> servers_;
    // Servers with requests waiting, per kind, in the order they came.
    std::deque<std::string> turns_[kWorkKinds];
    size_t runningOf_[kWorkKinds] = {0, 0, 0, 0};
    // Per kind, the start of the turn last given.
    int64_t virtualTime_[kWorkKinds] = {0, 0, 0, 0};
    // Where the lane's time would stand were the lane shared evenly among
    // the servers with crypto work as it was used, and the longest turn any
    // run held it: the lane's time never lags the first by more than two
    // of the second.
    int64_t laneSharedTime_ = 0;
    int64_t longestLaneTurn_ = 0;
    uint64_t queued_ = 0;
    uint64_t runs_ = 0;
    size_t waitingInAll_ = 0;
    int64_t placeTime_ = 0;
    // The latest finish of any place given.
    int64_t placeFinishMost_ = 0;
    // Crypto runs that hold the lane (one or none), the holder's server and
    // since when.
    size_t laneHolders_ = 0;
    std::string laneServer_;
    LaneTime laneSince_ = 0;
    std::vector<Waiter> laneWaiters_;
    size_t bytesHeld_ = 0;
    size_t smallBytesHeld_ = 0;
    size_t heldBeforeRunning_ = 0;
    // What each large run under way holds: one of them ends first.
    std::multiset<size_t> largeRunBytes_;
    std::map<uint64_t, Finishing> standing_;
    uint64_t standingCount_ = 0;
    // Standing windows to be finished, taken before any other work.
    std::deque<Finishing> finishing_;
    size_t lasting_ = 0;
    size_t prompts_ = 0;
    size_t promptWaiters_ = 0;
    size_t lanePrompts_ = 0;
    int64_t promptTime_ = 0;
    uint64_t promptsAsked_ = 0;
    std::vector<Waiter> promptQueue_;
    std::vector<Grant> grants_;
    // The servers the user dealt with in this run of the host, kept while
    // idle servers are forgotten: only the user's own acts add to them.
    std::set<std::string> usersServers_;
};
