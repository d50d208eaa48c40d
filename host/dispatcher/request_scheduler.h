#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/transmit_types.h"

// What a request needs of the host's threads, which decides when it may run.
enum class WorkKind {
    // Answered at once, without windows or file I/O: sessions, "/info",
    // properties. Also where a request whose command is not yet known (it is
    // named in the body) is first looked at.
    kGeneral,
    // Reads and writes of folders a page was already allowed: long on large
    // files, so they have threads of their own.
    kFiles,
    // May stand at a window for as long as the user takes.
    kWindows,
    // Keys and signatures: the signing library has one conversation with a
    // card or store at a time, so one runs at a time, except while the one
    // under way waits for the user at a prompt.
    kCrypto,
};

// One request as the scheduler runs it. The scheduler never owns it: the
// caller keeps it alive until finished() or refused() was called.
class ScheduledRequest {
public:
    virtual ~ScheduledRequest() = default;
    // Runs on a scheduler thread; returns the kind the request turned out to
    // belong to when it is not the kind it was given (it is queued again
    // under that kind), nothing when it is done.
    virtual std::optional<WorkKind> run() noexcept = 0;
    // After run() is done, on the thread that ran it.
    virtual void finished() noexcept = 0;
    // Never run: its server has too many requests waiting already. Called on
    // the submitting thread, or on a scheduler thread for a request queued
    // again under another kind.
    virtual void refused() noexcept = 0;
};

// The one scheduler of the host's requests. Requests wait in a queue per
// server (serverOf) and kind, holding no thread; threads take them in turn
// between servers, so however many origins, connections or prompts one
// server has, another server's request waits at most for the work under way.
// A server shows one window or prompt at a time: while one stands, its
// further window and crypto requests wait and are answered after it. A
// thread is started whenever a request may run and no thread is free, so no
// request waits for a thread that will not come (up to maxThreads, which
// only standing windows can reach); an idle thread goes after a while.
class RequestScheduler : private UserWaitObserver {
public:
    struct Limits {
        // Requests that may run at once, by kind (crypto: one, by its lane).
        size_t generalAtOnce = 4;
        size_t filesAtOnce = 2;
        // Requests of one server that may wait, whatever their kind.
        size_t waitingPerServer = 64;
        size_t maxThreads = 256;
        // Threads kept however long they idle; the others end after idling
        // this long.
        size_t keptThreads = 2;
        std::chrono::milliseconds idleThreadLife = std::chrono::seconds(60);
    };

    RequestScheduler() : RequestScheduler(Limits{}) {}
    explicit RequestScheduler(Limits limits);
    // Waits for the requests under way; those still waiting are refused.
    ~RequestScheduler();
    RequestScheduler(const RequestScheduler&) = delete;
    RequestScheduler& operator=(const RequestScheduler&) = delete;

    // False, with request->refused() called, when the server already has
    // waitingPerServer requests waiting or the scheduler stops.
    bool submit(ScheduledRequest* request, std::string server, WorkKind kind);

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
    };
    Counts counts() const;

private:
    struct Worker;
    struct Job {
        ScheduledRequest* request;
        std::string server;
        WorkKind kind;
    };
    struct ServerState {
        std::deque<Job> waiting[4];
        size_t waitingCount = 0;
        // Window requests running and crypto requests waiting at a prompt.
        size_t atUser = 0;
        // Crypto requests running: each may come to a prompt.
        size_t cryptoRunning = 0;
        size_t running = 0;
        // When the server last had a request taken, by served_.
        uint64_t lastServed = 0;
    };
    struct Worker {
        std::condition_variable wake;
        std::optional<Job> job;
        bool atPrompt = false;
        bool ended = false;
        std::thread thread;
    };

    void waitingForUser(bool waiting) noexcept override;

    // Under mutex_: queues job, refusing it when its server is full.
    bool enqueue(Job job);
    // Under mutex_: hands what may run now to idle or new threads.
    void dispatch();
    // Under mutex_: the next job that may run, round robin between servers,
    // preferring kind; nothing when none may.
    std::optional<Job> takeRunnable(std::optional<WorkKind> preferred);
    std::optional<Job> takeRunnableOf(WorkKind kind);
    bool mayStart(WorkKind kind) const;
    void started(const Job& job);
    void ended(Worker& worker);
    void workerLoop(Worker& worker);
    void reapEndedThreads();
    void forgetIdleServers();

    const Limits limits_;
    mutable std::mutex mutex_;
    std::map<std::string, ServerState> servers_;
    // Servers with requests waiting, per kind, in the order they came.
    std::deque<std::string> turns_[4];
    size_t runningOf_[4] = {0, 0, 0, 0};
    uint64_t served_ = 0;
    // Crypto requests under way and not at a prompt.
    size_t laneHolders_ = 0;
    std::list<Worker> workers_;
    // Idle workers, the one idle the shortest last: its caches are warm.
    std::vector<Worker*> idle_;
    std::vector<std::thread> endedThreads_;
    bool stopping_ = false;
    std::condition_variable allEnded_;
};
