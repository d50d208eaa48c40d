/*
 * Runs tasks on a bounded set of threads, each asleep on its own condition variable while idle.
 * run() puts a task into a worker's slot under mutex_, and loop() on that worker's thread takes it
 * out, runs it without the lock, goes back to idle_ and reports through freed_. A thread whose
 * idle time is up takes itself out of workers_ and leaves its handle in ended_, since it cannot
 * join itself; another thread joins it in reapEnded(). stop() lets tasks already handed over run
 * first.
 */
#include "host/dispatcher/worker_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/error_log.h"

namespace {

class PlainThreads : public ThreadStarter {
public:
    std::thread start(std::function<void()> body) override { return std::thread(std::move(body)); }
};

// The pool and worker of the calling thread, while it runs a task.
thread_local const void* currentPool = nullptr;
thread_local void* currentWorker = nullptr;

}  // namespace

std::shared_ptr<ThreadStarter> plainThreads() {
    return std::make_shared<PlainThreads>();
}

WorkerPool::WorkerPool(Limits limits, std::shared_ptr<ThreadStarter> starter,
                       std::function<void(bool roomWanted)> freed)
    : limits_(limits),
      starter_(starter ? std::move(starter) : plainThreads()),
      freed_(std::move(freed)) {}

WorkerPool::~WorkerPool() {
    stop();
}

bool WorkerPool::hasRoom() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool room = !stopping_ && (!idle_.empty() || workers_.size() < limits_.maxThreads);
    // A refusal is remembered until the next task ends, so that freed_ then tells the caller to
    // try again.
    roomWanted_ = roomWanted_ || !room;
    return room;
}

bool WorkerPool::run(std::function<void()> task, bool wakeLater) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        return false;
    }
    if (!idle_.empty()) {
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->task = std::move(task);
        if (wakeLater) {
            worker->wakeOwed = true;
            wakesOwed_ = true;
        } else {
            worker->wake.notify_one();
        }
        return true;
    }
    if (workers_.size() < limits_.maxThreads) {
        // A list, since loop(), idle_ and currentWorker hold the worker's address while other
        // entries come and go.
        Worker& worker = workers_.emplace_back();
        worker.task = std::move(task);
        try {
            // The new thread blocks on mutex_ in loop() until run() returns, so worker.thread is
            // set before endIdle() can move it.
            worker.thread = starter_->start([this, &worker] { loop(worker); });
            return true;
        } catch (const std::exception&) {
            writeErrorLog("request thread could not be started");
            workers_.pop_back();
        }
    }
    // The next thread that comes free is told to whoever asks for it.
    roomWanted_ = true;
    return false;
}

void WorkerPool::wakeOwed() {
    // Woken under the lock: a worker with a task never ends, and one woken
    // by its idle time's end meanwhile has its flag cleared here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!std::exchange(wakesOwed_, false)) {
        return;
    }
    for (Worker& worker : workers_) {
        if (std::exchange(worker.wakeOwed, false)) {
            worker.wake.notify_one();
        }
    }
}

bool WorkerPool::endIdle(Worker& worker) {
    // A task may have arrived just as the wait timed out, and must still run. With keptThreads 2
    // and three threads idle, the first to time out ends; the next finds 2 <= 2 and waits another
    // idleLife.
    if (worker.task || stopping_ || workers_.size() <= limits_.keptThreads) {
        return false;
    }
    idle_.erase(std::remove(idle_.begin(), idle_.end(), &worker), idle_.end());
    // The handle is moved out first: destroying the entry with a joinable thread in it would
    // terminate the process.
    ended_.push_back(std::move(worker.thread));
    workers_.remove_if([&worker](const Worker& w) { return &w == &worker; });
    return true;
}

void WorkerPool::loop(Worker& worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The slot is looked at before stopping_, so a task handed over before stop() still runs.
        while (!worker.task) {
            if (stopping_) {
                worker.ended = true;
                idle_.erase(std::remove(idle_.begin(), idle_.end(), &worker), idle_.end());
                allEnded_.notify_all();
                return;
            }
            // Whether this thread is one too many is decided when its idle
            // time is up, not before: the others may have ended meanwhile.
            if (worker.wake.wait_for(lock, limits_.idleLife) == std::cv_status::timeout &&
                endIdle(worker)) {
                lock.unlock();
                // worker is gone with its entry.
                if (freed_) {
                    freed_(false);
                }
                return;
            }
        }
        std::function<void()> task = std::move(*worker.task);
        worker.task.reset();
        worker.wakeOwed = false;
        lock.unlock();
        // Takes mutex_ itself and may wait in a join, hence after the unlock.
        reapEnded();
        currentPool = this;
        currentWorker = &worker;
        task();
        currentPool = nullptr;
        currentWorker = nullptr;
        // What the task captured is destroyed here, outside the lock and before the thread counts
        // as idle.
        task = nullptr;
        lock.lock();
        // A worker freed early is in idle_ already, or was taken from it for its next task; adding
        // it again would let two tasks meet in one slot.
        if (!std::exchange(worker.freedEarly, false)) {
            idle_.push_back(&worker);
        }
        if (!stopping_) {
            const bool roomWanted = std::exchange(roomWanted_, false);
            lock.unlock();
            if (freed_) {
                freed_(roomWanted);
            }
            lock.lock();
        }
    }
}

void WorkerPool::freeCurrent() {
    if (currentPool != this) {
        return;
    }
    auto* worker = static_cast<Worker*>(currentWorker);
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call within the same task changes nothing.
    if (!worker->freedEarly) {
        worker->freedEarly = true;
        idle_.push_back(worker);
    }
}

void WorkerPool::reapEnded() {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended.swap(ended_);
    }
    for (std::thread& thread : ended) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void WorkerPool::stop() {
    std::vector<std::thread> threads;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        for (Worker* worker : idle_) {
            worker->wake.notify_one();
        }
        // Workers handed a task with wakeLater have left idle_, so the loop above misses them.
        for (Worker& worker : workers_) {
            if (std::exchange(worker.wakeOwed, false)) {
                worker.wake.notify_one();
            }
        }
        // A task of this pool must not call stop(): the wait would be for that very task to
        // return. With no workers left it passes at once, so a second stop() is harmless.
        allEnded_.wait(lock, [this] {
            return std::all_of(workers_.begin(), workers_.end(),
                               [](const Worker& worker) { return worker.ended; });
        });
        for (Worker& worker : workers_) {
            threads.push_back(std::move(worker.thread));
        }
        workers_.clear();
    }
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    // Threads that idled out are no longer in workers_ but may still be inside freed_, so they are
    // joined before the pool goes.
    reapEnded();
}

WorkerPool::Counts WorkerPool::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A thread freed early counts as idle while its task still runs.
    return Counts{workers_.size(), idle_.size(), workers_.size() - idle_.size()};
}
