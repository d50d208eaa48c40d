#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/transmit_types.h"
#include "host/dispatcher/quolt_dispatch.h"
#include "platform/files/unique_fd.h"

// What a request needs of the host's threads, which decides when it may run;
// the nginx module names the same kinds QUOLT_KIND_*.
enum class WorkKind {
    // Answered at once, without windows or file I/O: sessions, "/info",
    // properties. Also where a request whose command is not yet known (it is
    // named in the body) is first looked at.
    kGeneral = QUOLT_KIND_GENERAL,
    // Keys and signatures: the signing library has one conversation with a
    // card or store at a time, so one runs at a time, except while the one
    // under way waits for the user at a prompt.
    kCrypto = QUOLT_KIND_CRYPTO,
    // May stand at a window for as long as the user takes.
    kWindows = QUOLT_KIND_WINDOWS,
    // Reads and writes of folders a page was already allowed: long on large
    // files, so they have threads of their own.
    kFiles = QUOLT_KIND_FILES,
};

inline constexpr size_t kWorkKinds = 4;

// Starts the scheduler's threads. The scheduler asks for a thread only when
// a request may run and none is free, and copes with a thread it cannot
// have; a test puts in one that fails, or that tells when a thread ended.
class ThreadStarter {
public:
    virtual ~ThreadStarter() = default;
    // Throws std::system_error (or another std::exception) when no thread
    // can be had now.
    virtual std::thread start(std::function<void()> body) = 0;
};

// What one run of a request came to.
struct RunOutcome {
    RunOutcome() = default;
    // Done, or the kind it turned out to belong to (queued again as such).
    RunOutcome(std::optional<WorkKind> kind) : belongsTo(kind) {}  // NOLINT: implicit on purpose
    RunOutcome(std::nullopt_t) {}                                  // NOLINT
    RunOutcome(WorkKind kind) : belongsTo(kind) {}                 // NOLINT

    std::optional<WorkKind> belongsTo;
    // A window the request left standing instead of waiting for it (window
    // work only): the request holds no thread until the descriptor is
    // readable, the deadline has passed or its caller has gone; then run()
    // is called again to finish it. The descriptor stays the request's.
    int standingWindow = -1;
    std::chrono::steady_clock::time_point deadline;
    // A window that outlives the request (a certificate window): the
    // scheduler owns the descriptor and counts the window for the request's
    // server and the desktop until it hangs up.
    int lastingWindow = -1;
};

// Where the crypto lane's time is read; a test puts in one of its own, so
// that the work it simulates costs what it says.
class LaneClock {
public:
    virtual ~LaneClock() = default;
    virtual std::chrono::nanoseconds now() = 0;
};

// One request as the scheduler runs it. The scheduler never owns it: the
// caller keeps it alive until finished(), refused() or withdrawn() was
// called.
class ScheduledRequest {
public:
    virtual ~ScheduledRequest() = default;
    // Runs on a scheduler thread.
    virtual RunOutcome run() noexcept = 0;
    // After run() is done, on the thread that ran it.
    virtual void finished() noexcept = 0;
    // Never run: its server has too many requests waiting already, or it
    // was the newest of the server holding most when all that waits was
    // full. Called on the submitting thread, or on a scheduler thread for a
    // request queued again under another kind.
    virtual void refused() noexcept = 0;
    // Never run: its caller went away while it waited (withdraw). Called on
    // the withdrawing thread.
    virtual void withdrawn() noexcept = 0;
    // The memory it will hold while it runs (its body as far as it is in
    // memory, parsed, decoded), as far as it is known before it runs.
    virtual size_t bytesToHold() const noexcept { return 0; }
};

// The one scheduler of the host's requests. Requests wait in a queue per
// server (serverOf) and kind, holding no thread; threads take them in turn
// between servers, so however many origins, connections or prompts one
// server has, another server's request waits at most for the work under way.
// The crypto lane is shared by the time each server held it, as start-time
// fair queueing shares a link: the server charged least goes next, one that
// comes (back) starts at the charge of the request under way, and long work
// gives the lane up between its slices, so a server that used little waits
// for the slice under way whatever the number of servers. Time at a prompt
// is not charged, and a request back from one waits for its turn.
// A server shows one window or prompt at a time: while its prompt stands,
// its further window and crypto requests wait; while its window stands, its
// further windows wait and its crypto requests run, up to a prompt, which
// shows when the window has ended. Windows hold no thread while they stand
// (one poller watches them) and are bounded on the desktop in total; a
// prompt keeps its thread, under a bound of its own. A thread is started
// whenever a request may run and no thread is free, so no request waits for
// a thread that will not come; an idle thread goes after a while.
class RequestScheduler : private UserWaitObserver {
public:
    class BytesHold;

    struct Limits {
        // Requests that may run at once, by kind (crypto: one, by its lane).
        size_t generalAtOnce = 4;
        size_t filesAtOnce = 2;
        // Requests of one server that may wait, whatever their kind.
        size_t waitingPerServer = 64;
        // Requests of all servers together that may wait: each holds a
        // connection of the host's worker, whose connections are bounded.
        size_t waitingInAll = 512;
        size_t maxThreads = 256;
        // The memory the requests under way may hold together: one that
        // would hold more waits, its body unread, until enough is given
        // back. An eighth is kept for small requests (a 512th of the bound
        // at most each), so that a page that holds little is never held up
        // by those that hold much; of the rest, one request alone runs
        // however much it holds.
        size_t bytesInFlight = size_t{512} * 1024 * 1024;
        // Threads kept however long they idle; the others end after idling
        // this long.
        size_t keptThreads = 2;
        std::chrono::milliseconds idleThreadLife = std::chrono::seconds(60);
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

    RequestScheduler() : RequestScheduler(Limits{}) {}
    // Threads come from starter, plain std::threads when it is null; the
    // lane's time from clock, the steady clock when it is null.
    explicit RequestScheduler(Limits limits, std::shared_ptr<ThreadStarter> starter = nullptr,
                              std::shared_ptr<LaneClock> clock = nullptr);
    // Waits for the requests under way; those still waiting are refused.
    ~RequestScheduler();
    RequestScheduler(const RequestScheduler&) = delete;
    RequestScheduler& operator=(const RequestScheduler&) = delete;

    // False, with request->refused() called, when the server already has
    // waitingPerServer requests waiting or the scheduler stops. When
    // waitingInAll wait already, the newest waiting request of the server
    // holding most is refused to make room, unless that server is the
    // request's own: a server holding fewer than its share always gets in.
    bool submit(ScheduledRequest* request, std::string server, WorkKind kind);

    // The request's caller has gone. Waiting, it leaves its queue at once
    // (request->withdrawn()); at a standing window, the window is finished
    // at once, as its cancel; running, the descriptor its windows and
    // prompts watch becomes readable, and the work under way (a card or key
    // operation) runs to its end. Nothing when the request is done.
    void withdraw(ScheduledRequest* request);

    // Memory a request holds before it runs (a document decoded while its
    // body arrives), counted with what the requests under way hold. Taken
    // only while it fits in the share of those that hold much; nothing when
    // it does not, and the caller keeps nothing instead. Such holds never
    // keep every request waiting: one runs beside them however much it
    // holds.
    std::optional<BytesHold> holdBytes(size_t bytes);

    // A descriptor that becomes readable when the process ends: every
    // standing window is finished then. Before the first submit.
    void watchEnding(int descriptor);

    // What the request running on the calling thread tells the signing
    // library to report its prompts to; nullptr off the scheduler's threads.
    static UserWaitObserver* currentObserver() noexcept;

    // For tests and the worker's quit: what runs and waits now.
    struct Counts {
        size_t threads = 0;
        size_t idleThreads = 0;
        size_t running = 0;
        size_t waiting = 0;
        size_t atUser = 0;
        // Windows standing while their requests hold no thread, windows
        // that outlived their requests, and prompts standing.
        size_t standingWindows = 0;
        size_t lastingWindows = 0;
        size_t prompts = 0;
        // Prompts that wait for a place, each with its thread.
        size_t promptsWaiting = 0;
        // Crypto requests under way that wait for the lane to go on: back
        // from a prompt, or between slices.
        size_t laneWaiters = 0;
        // The memory the requests under way hold (bytesToHold), with what
        // is held before requests run (holdBytes).
        size_t bytesHeld = 0;
    };
    Counts counts() const;

private:
    struct Worker;
    struct Job {
        ScheduledRequest* request;
        std::string server;
        WorkKind kind;
        // When the job was queued, by queued_: the newest goes first when
        // all that waits is full.
        uint64_t arrival = 0;
        // Its window stands: this run finishes it.
        bool finishing = false;
        // The server's lastServed before this job was taken, so that a job
        // put back keeps its server's place.
        uint64_t servedBefore = 0;
        // What the request holds while it runs, asked when it is taken.
        size_t bytes = 0;
    };
    struct ServerState {
        std::deque<Job> waiting[kWorkKinds];
        size_t waitingCount = 0;
        // Window requests running and crypto requests waiting at a prompt.
        size_t atUser = 0;
        // Crypto requests running: each may come to a prompt.
        size_t cryptoRunning = 0;
        // Of atUser, the windows: running as window work or standing.
        size_t windows = 0;
        // Windows that outlived their requests.
        size_t lasting = 0;
        size_t running = 0;
        // When the server last had a request of each kind taken, by
        // served_: a server's signatures do not push its first window back.
        uint64_t lastServed[kWorkKinds] = {0, 0, 0, 0};
        // The time its crypto requests held the lane, from where it came
        // in (laneFloor_): the lane goes to the server charged least.
        std::chrono::nanoseconds laneCharge{0};
    };
    struct Worker {
        std::condition_variable wake;
        std::optional<Job> job;
        bool atPrompt = false;
        // The job's caller has gone; callerGone is written when it exists.
        bool callerGone = false;
        UniqueFd callerGoneSignal;
        bool ended = false;
        // The job, under way, was given the lane back after it waited.
        bool laneGiven = false;
        std::thread thread;
    };
    // Who may take the lane next: the first waiting crypto job of the
    // server at turns_[crypto][turn], or a job under way that waits to go on.
    struct LaneTurn {
        size_t turn = 0;
        Worker* waiter = nullptr;
        std::chrono::nanoseconds charge{0};
        uint64_t arrival = 0;
    };

    // A job whose window stands, holding no thread.
    struct Standing {
        Job job;
        int descriptor;
        std::chrono::steady_clock::time_point deadline;
        bool callerGone = false;
    };
    struct Lasting {
        std::string server;
        UniqueFd descriptor;
    };

    void waitingForUser(bool waiting) noexcept override;
    int callerGoneDescriptor() noexcept override;
    WindowWay windowWay() noexcept override;
    bool mayLeaveLastingWindow() noexcept override;
    bool awaitPromptPlace() noexcept override;
    void promptEnded() noexcept override;

    // Under mutex_: what stands on the desktop now.
    size_t onDesktop() const;
    // Under mutex_: the job of the calling thread's worker, if any.
    Worker* currentJobWorker() const;
    // Under mutex_: a standing window is to be finished now.
    void finishStanding(std::list<Standing>::iterator standing);
    void pollerLoop();
    void wakePoller();
    // Under mutex_: starts the poller once; false when no thread can be had.
    bool startPoller();
    // Under mutex_: counts a window that outlived its request.
    void keepLasting(const std::string& server, UniqueFd descriptor);
    void yieldLane() noexcept override;
    // Under mutex_: makes the worker's caller-gone descriptor readable.
    static void signalCallerGone(Worker& worker);

    // Under mutex_: queues job, refusing it when its server is full; the
    // request refused to make room for it, if any, goes to pushedOut.
    bool enqueue(Job job, ScheduledRequest** pushedOut);
    // Under mutex_: takes the newest waiting job of the server holding most
    // (the newcomer's server counted with it) to make room for a newcomer;
    // nothing when that server is the newcomer's own.
    std::optional<Job> makeRoomFor(const std::string& server);
    // Under mutex_: removes queue's job at position.
    Job removeWaiting(ServerState& state, const std::string& server, WorkKind kind,
                      size_t position);
    // Under mutex_: hands what may run now to idle or new threads.
    void dispatch();
    // Under mutex_: the next job that may run, round robin between servers,
    // preferring kind; nothing when none may.
    std::optional<Job> takeRunnable(std::optional<WorkKind> preferred);
    std::optional<Job> takeRunnableOf(WorkKind kind);
    // Under mutex_: takes the first waiting job of the server at turns_'s
    // position turn.
    Job takeFirstWaiting(WorkKind kind, size_t turn);
    // Under mutex_: the next on the lane by the servers' charges; only of
    // the jobs under way that wait to go on with waitersOnly.
    std::optional<LaneTurn> nextOnLane(bool waitersOnly) const;
    std::chrono::nanoseconds chargeOf(const ServerState& state) const;
    // Under mutex_: a job whose turn it is on the lane takes it: a waiting
    // one by takeRunnableOf, one under way at once.
    std::optional<Job> takeLaneTurn();
    void holdLane(const std::string& server);
    void giveLane(Worker& waiter);
    // Under mutex_: the lane's holder lets it go, charged with the time it
    // held it; a job under way whose turn it is takes it.
    void releaseLane();
    // Under mutex_: the worker's job, under way, waits for its turn on the
    // lane; another's may start meanwhile.
    void waitForLane(Worker& worker, std::unique_lock<std::mutex>& lock);
    bool mayStart(WorkKind kind) const;
    // Under mutex_: whether the first waiting job of a server's queue may
    // start by the memory it would hold beside what is held.
    bool fitsBeside(const Job& job) const;
    bool isSmall(size_t bytes) const;
    size_t largeShare() const;
    void giveBackHeld(size_t bytes);
    void started(const Job& job);
    // Undoes started() and takeRunnable() for a job that got no thread: it
    // waits first in its queue, its server's counts and place as before.
    void putBack(Job job);
    // The counts of a job that ran (atPrompt: it ended waiting at one).
    void ended(const Job& job, bool atPrompt);
    // Under mutex_: starts a thread for job; false, with the job put back,
    // when none can be had.
    bool startThread(Job job);
    void workerLoop(Worker& worker);
    // Under mutex_: an idle worker that may end now, because more than
    // keptThreads remain, ends.
    bool endIdle(Worker& worker);
    // Joins the threads that ended; they are gone, so it does not wait.
    void reapEndedThreads();
    void forgetIdleServers();

    const Limits limits_;
    const std::shared_ptr<ThreadStarter> starter_;
    const std::shared_ptr<LaneClock> clock_;
    mutable std::mutex mutex_;
    std::map<std::string, ServerState> servers_;
    // Servers with requests waiting, per kind, in the order they came.
    std::deque<std::string> turns_[kWorkKinds];
    size_t runningOf_[kWorkKinds] = {0, 0, 0, 0};
    uint64_t served_ = 0;
    // Crypto requests that hold the lane: one, or none.
    size_t laneHolders_ = 0;
    // The holder's server and since when it holds the lane.
    std::string laneServer_;
    std::chrono::nanoseconds laneSince_{0};
    // The charge of the server last given the lane, where a server that
    // comes starts: no server is charged less while it waits.
    std::chrono::nanoseconds laneFloor_{0};
    // Jobs under way that wait for the lane to go on, in the order they came.
    std::vector<Worker*> laneWaiters_;
    size_t waitingInAll_ = 0;
    // The memory the jobs under way hold, and of it the small ones'.
    size_t bytesHeld_ = 0;
    size_t smallBytesHeld_ = 0;
    // Of bytesHeld_, what holdBytes gave out.
    size_t heldBeforeRunning_ = 0;
    uint64_t queued_ = 0;
    std::list<Worker> workers_;
    // Idle workers, the one idle the shortest last: its caches are warm.
    std::vector<Worker*> idle_;
    std::vector<std::thread> endedThreads_;
    bool stopping_ = false;
    std::condition_variable allEnded_;
    std::list<Standing> standing_;
    // Standing windows to be finished, taken before any other work.
    std::deque<Job> finishing_;
    std::list<Lasting> lasting_;
    size_t prompts_ = 0;
    size_t promptWaiters_ = 0;
    // Told when a window or prompt ends: prompts wait for a place.
    std::condition_variable desktopChanged_;
    UniqueFd pollerWake_;
    int endingNotice_ = -1;
    std::thread poller_;
};

// Memory counted by the scheduler until the hold goes; the scheduler outlives
// every hold it gave.
class RequestScheduler::BytesHold {
public:
    BytesHold(BytesHold&& other) noexcept
        : scheduler_(std::exchange(other.scheduler_, nullptr)), bytes_(other.bytes_) {}
    BytesHold& operator=(BytesHold&& other) noexcept {
        if (this != &other) {
            release();
            scheduler_ = std::exchange(other.scheduler_, nullptr);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    BytesHold(const BytesHold&) = delete;
    BytesHold& operator=(const BytesHold&) = delete;
    ~BytesHold() { release(); }

private:
    friend class RequestScheduler;
    BytesHold(RequestScheduler* scheduler, size_t bytes) : scheduler_(scheduler), bytes_(bytes) {}
    void release() noexcept {
        if (scheduler_ != nullptr) {
            std::exchange(scheduler_, nullptr)->giveBackHeld(bytes_);
        }
    }

    RequestScheduler* scheduler_;
    size_t bytes_;
};
