#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/lasting_room.h"
#include "host/dispatcher/scheduler_desktop_account.h"
#include "host/dispatcher/scheduler_hold.h"
#include "host/dispatcher/scheduler_lane_account.h"
#include "host/dispatcher/scheduler_limits.h"
#include "host/dispatcher/scheduler_memory_account.h"
#include "host/dispatcher/scheduler_runs_account.h"
#include "host/dispatcher/scheduler_server_account.h"
#include "host/dispatcher/scheduler_standing_windows.h"
#include "host/dispatcher/scheduler_user_servers.h"
#include "host/dispatcher/scheduler_waiting_account.h"
#include "host/dispatcher/scheduler_window_bytes_account.h"
#include "host/dispatcher/work_kind.h"

class ScheduledRequest;

// Who goes first among the host's requests, and what each may hold. It holds
// no thread and no clock of its own and never waits: events come in (with
// the time, which its order reads), decisions come out, and what a decision
// gives a run under way (the lane, a prompt's place) waits in takeGrants()
// for the caller to hand over. One caller at a time.
//
// Requests wait in a queue per server and kind. Each kind has one order
// (KindOrder), the earliest eligible deadline: a turn costs what its unit
// takes in time, a server that had no more than its share is eligible, and
// of those the turn whose deadline is nearest goes first; a newcomer joins
// at the average, a server served beyond its share stays in debt a while.
// So a small request waits for about one maximal unit, not one of every
// server, and new names without end starve nobody. For the desktop and
// prompts, the servers the user dealt with in this run of the host
// (answered a window or prompt, or signed with a key) go before the others,
// each class in that order.
//
// Memory orders the large requests that wait for it (the lane's next, the
// first of each server's file and general work) by when their turns began,
// the lane's own requests among themselves by the lane's order; the lane's
// other large requests keep their room against what began after them; a
// request asked later takes only room those ahead could not use before a
// run under way ends. General and file jobs cannot be cut, so small ones
// backfill: they hold the small requests' eighth, large jobs leave each
// kind a run place, and no job takes the last place the first waiting
// large job could take; it never waits longer for them.
//
// A server shows one window or prompt at a time: while its prompt stands
// its further window and crypto requests wait; while its window stands its
// further windows wait and its crypto requests run, up to a prompt, which
// waits for the window's end. The prompt of the run that keeps the lane
// (the qzm device) has a place of its own and is shown at once, beside its
// server's window too. Windows are bounded on the desktop in total, lasting
// ones to half of it, and prompts by a bound of their own.
//
// What each bound counts is an account of its own (SCHEDULER.md names them),
// which takes its part of a run's hold and is given it back, lowering its
// counts and nothing else; the policy decides, in one step after each event
// (settle), over what the accounts say.
class SchedulerPolicy {
public:
    using Limits = SchedulerLimits;

    explicit SchedulerPolicy(Limits limits);
    // Grants not taken are dropped first, while every account stands.
    ~SchedulerPolicy();
    SchedulerPolicy(const SchedulerPolicy&) = delete;
    SchedulerPolicy& operator=(const SchedulerPolicy&) = delete;

    // A request submitted at now: queued, or refused (queued false) when its
    // server has as many waiting as it may or the policy stopped. When all
    // that waits is full, a request of a server holding fewer than the
    // server holding most may get in, and of the servers holding most one
    // drawn by lot gives up its newest request (the user's own servers
    // last: one not of the user's that would bring its server level with
    // them is refused), at a bounded pace, never a young place or a kind's
    // next turn; one of a server holding most is refused. A server refused
    // that asks again takes its place in line for the next place.
    // A window request keeps atWindow bytes (its body) from its run's start
    // until its window has ended or its client has left; it waits its turn
    // for them, and is refused (windowBytesFull) only when they could never
    // fit.
    struct Submitted : WaitingAccount::Submitted {
        bool windowBytesFull = false;
    };
    Submitted submit(ScheduledRequest* request, const std::string& server, WorkKind kind,
                     size_t bytes, LaneTime now, size_t atWindow = 0);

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

    // Whether a window that outlives its request may open for the server,
    // counted from now on when it may: its part joins into (the run's hold).
    LastingRoom leaveLasting(const std::string& server, Hold& into);
    // The run's lasting window stands: its part, split from the run's hold
    // (taken now if the run never asked for its room).
    Hold keepLasting(const std::string& server, Hold& run);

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
    using PromptPlace = DesktopAccount::PromptPlace;
    PromptPlace askPromptPlace(Hold& run, bool keepsLane = false);
    // The prompt ended: its place is given back.
    void promptEnded(Hold& run);

    // What the lane or a prompt's place went to meanwhile: a hold to join
    // the run's, or no hold (a prompt's place refused).
    using Grant = HoldGrant;
    std::vector<Grant> takeGrants();

    // Memory held before a request runs, while it fits in the large share
    // beside what the reserved large request needs.
    std::optional<Hold> holdBytes(size_t bytes);
    // The caller gave back a hold of its own (memory held before a run, a
    // lasting window closed, a grant its run no longer wanted): what came
    // free is decided.
    void gaveBack();

    // The user answered a window or prompt of the server, or its key
    // signed: its windows and prompts go first from now on.
    void userActed(const std::string& server);

    // Whether the server is known: a server the policy forgot, or never
    // saw, comes as a newcomer.
    bool knows(const std::string& server) const { return servers_.knows(server); }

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
        // The bodies of the window requests let in, until their windows end.
        size_t bytesAtWindows = 0;
        // General and file runs under way, and the lane's holders (one or
        // none).
        size_t running = 0;
        size_t laneHolders = 0;
    };
    Counts counts() const;

private:
    using Reserve = MemoryAccount::Reserve;

    // Makes every decision that what came free allows: the servers known
    // tidied, the lane to a run that waits whose turn came, the prompts'
    // places. After each event, once every part it gave back is back.
    void settle();
    void giveLaneTo(size_t waiter);
    bool askLaneAgain(Hold& run, HoldPart leaving);
    std::optional<Admission> admitUnsettled(std::optional<WorkKind> preferred);
    std::optional<Admission> admitOf(WorkKind kind, const Reserve& reserve);
    std::optional<Admission> takeLaneTurn(const Reserve& reserve);
    // Of the windows that may be shown (indices into the windows' turns),
    // those whose bodies may not take their bytes at windows now no longer
    // fit.
    void fitWindowBytes(std::vector<size_t>& windows, std::vector<bool>& fits) const;
    Admission admitFirstWaiting(WorkKind kind, size_t turn);
    bool mayStart(WorkKind kind) const;
    Reserve memoryReserve() const;
    LaneAccount::Fits fitting(const Reserve& reserve) const;

    const Limits limits_;
    bool stopping_ = false;
    UserServers users_;
    WaitingAccount waiting_;
    RunsAccount runs_;
    MemoryAccount memory_;
    LaneAccount lane_;
    DesktopAccount desktop_;
    WindowBytesAccount windowBytes_;
    ServerAccount servers_;
    StandingWindows standing_;
    // Last: a grant not taken gives its part back before the accounts end.
    HoldGrants grants_;
};
