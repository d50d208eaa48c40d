#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Starts a pool's threads. The pool asks for a thread only when a task may
// run and no thread is free, and copes with a thread it cannot have; a test
// puts in one that fails, or that tells when a thread ended.
class ThreadStarter {
public:
    virtual ~ThreadStarter() = default;
    // Throws std::system_error (or another std::exception) when no thread
    // can be had now.
    virtual std::thread start(std::function<void()> body) = 0;
};

// Plain std::threads.
std::shared_ptr<ThreadStarter> plainThreads();

// Threads that run whatever they are given, knowing nothing of it: an idle
// thread is reused (the one idle shortest, its caches warm), a new one is
// started while fewer than maxThreads exist, and one idle for idleLife ends
// while more than keptThreads remain. Threads that ended are joined outside
// every lock, since a thread's exit work (the destructors of its
// thread-locals) may take any of them.
class WorkerPool {
public:
    struct Limits {
        size_t maxThreads = 256;
        size_t keptThreads = 2;
        std::chrono::milliseconds idleLife = std::chrono::seconds(60);
    };

    // Threads come from starter, plainThreads() when it is null. freed is
    // called on a thread that came free or ended (never while the
    // pool stops), without the pool's lock; roomWanted says that hasRoom()
    // said no since the last call.
    WorkerPool(Limits limits, std::shared_ptr<ThreadStarter> starter,
               std::function<void(bool roomWanted)> freed);
    // Stops, if stop() was not called.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Whether run() would find a thread: an idle one, or room for another.
    bool hasRoom();
    // Hands task to an idle thread or a new one; false, with task
    // destroyed, when none can be had. With wakeLater, an idle thread is
    // not woken until wakeOwed(): the caller holds a lock the task takes
    // first, and a thread woken now would only sleep again on it.
    bool run(std::function<void()> task, bool wakeLater = false);
    // Wakes the idle threads handed a task with wakeLater.
    void wakeOwed();
    // Called by a task on its own thread: the thread counts as idle from
    // now on, and may be handed its next task before this one returns.
    void freeCurrent();
    // Joins the threads that ended idle; they are gone, so it hardly waits.
    // Never under a lock an ending thread's exit work may take.
    void reapEnded();
    // Waits for the tasks under way, then ends every thread and joins it.
    void stop();

    struct Counts {
        size_t threads = 0;
        size_t idle = 0;
        size_t busy = 0;
    };
    Counts counts() const;

private:
    struct Worker {
        std::condition_variable wake;
        std::optional<std::function<void()>> task;
        bool ended = false;
        // Its task said it is free (freeCurrent) before it returned.
        bool freedEarly = false;
        // Handed a task with wakeLater and not woken yet.
        bool wakeOwed = false;
        std::thread thread;
    };

    void loop(Worker& worker);
    // Under mutex_: an idle worker that may end now, because more than
    // keptThreads remain, ends.
    bool endIdle(Worker& worker);

    const Limits limits_;
    const std::shared_ptr<ThreadStarter> starter_;
    const std::function<void(bool)> freed_;
    mutable std::mutex mutex_;
    std::condition_variable allEnded_;
    std::list<Worker> workers_;
    // Idle workers, the one idle the shortest last.
    std::vector<Worker*> idle_;
    std::vector<std::thread> ended_;
    bool roomWanted_ = false;
    bool stopping_ = false;
    bool wakesOwed_ = false;
};
