#include "host/dispatcher/request_scheduler.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/error_log.h"

namespace {

constexpr size_t index(WorkKind kind) {
    return static_cast<size_t>(kind);
}

// Servers whose entries are kept while they have nothing under way.
constexpr size_t kServersKeptIdle = 256;

constexpr WorkKind kKinds[] = {WorkKind::kCrypto, WorkKind::kWindows, WorkKind::kFiles,
                               WorkKind::kGeneral};

struct CurrentWorker {
    RequestScheduler* scheduler = nullptr;
    void* worker = nullptr;
};

thread_local CurrentWorker currentWorker;

// Window and crypto requests may show a window; a server shows one at a time.
bool mayShowAWindow(WorkKind kind) {
    return kind == WorkKind::kWindows || kind == WorkKind::kCrypto;
}

class PlainThreads : public ThreadStarter {
public:
    std::thread start(std::function<void()> body) override { return std::thread(std::move(body)); }
};

class SteadyLaneClock : public LaneClock {
public:
    std::chrono::nanoseconds now() override {
        return std::chrono::steady_clock::now().time_since_epoch();
    }
};

}  // namespace

WorkKind workKindOf(int kind) {
    switch (kind) {
        case QUOLT_KIND_CRYPTO:
            return WorkKind::kCrypto;
        case QUOLT_KIND_WINDOWS:
            return WorkKind::kWindows;
        case QUOLT_KIND_FILES:
            return WorkKind::kFiles;
        default:
            return WorkKind::kGeneral;
    }
}

RequestScheduler::RequestScheduler(Limits limits, std::shared_ptr<ThreadStarter> starter,
                                   std::shared_ptr<LaneClock> clock)
    : limits_(limits),
      starter_(starter ? std::move(starter) : std::make_shared<PlainThreads>()),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyLaneClock>()) {}

RequestScheduler::~RequestScheduler() {
    std::vector<Job> refusedJobs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (auto& [server, state] : servers_) {
            for (auto& queue : state.waiting) {
                refusedJobs.insert(refusedJobs.end(), queue.begin(), queue.end());
                queue.clear();
            }
            state.waitingCount = 0;
        }
        waitingInAll_ = 0;
        for (auto& turns : turns_) {
            turns.clear();
        }
        for (Worker* worker : idle_) {
            worker->wake.notify_one();
        }
    }
    // What waits is answered at once, not after the work under way.
    for (const Job& job : refusedJobs) {
        job.request->refused();
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        allEnded_.wait(lock, [this] {
            return std::all_of(workers_.begin(), workers_.end(),
                               [](const Worker& worker) { return worker.ended; });
        });
        servers_.clear();
    }
    for (Worker& worker : workers_) {
        if (worker.thread.joinable()) {
            worker.thread.join();
        }
    }
    reapEndedThreads();
}

UserWaitObserver* RequestScheduler::currentObserver() noexcept {
    return currentWorker.scheduler;
}

bool RequestScheduler::submit(ScheduledRequest* request, std::string server, WorkKind kind) {
    bool queued = false;
    ScheduledRequest* pushedOut = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued = enqueue(Job{request, std::move(server), kind}, &pushedOut);
        if (queued) {
            dispatch();
        } else {
            reapEndedThreads();
        }
    }
    if (pushedOut != nullptr) {
        pushedOut->refused();
    }
    if (!queued) {
        request->refused();
    }
    return queued;
}

bool RequestScheduler::enqueue(Job job, ScheduledRequest** pushedOut) {
    if (stopping_) {
        return false;
    }
    if (servers_[job.server].waitingCount >= limits_.waitingPerServer) {
        return false;
    }
    if (waitingInAll_ >= limits_.waitingInAll) {
        std::optional<Job> room = makeRoomFor(job.server);
        if (!room) {
            return false;
        }
        *pushedOut = room->request;
    }
    ServerState& state = servers_[job.server];
    std::deque<Job>& queue = state.waiting[index(job.kind)];
    if (queue.empty()) {
        turns_[index(job.kind)].push_back(job.server);
    }
    ++state.waitingCount;
    ++waitingInAll_;
    job.arrival = ++queued_;
    queue.push_back(std::move(job));
    return true;
}

std::optional<RequestScheduler::Job> RequestScheduler::makeRoomFor(const std::string& server) {
    // The newcomer counts for its server: of servers holding alike, the
    // newcomer's own gives way, so a crowd never pushes out one that holds
    // less than it does.
    const size_t newcomers = servers_[server].waitingCount + 1;
    ServerState* most = nullptr;
    const std::string* mostServer = nullptr;
    for (auto& [name, state] : servers_) {
        if (name != server && state.waitingCount > newcomers &&
            (most == nullptr || state.waitingCount > most->waitingCount)) {
            most = &state;
            mostServer = &name;
        }
    }
    if (most == nullptr) {
        return std::nullopt;
    }
    WorkKind newestKind = WorkKind::kGeneral;
    uint64_t newest = 0;
    for (const WorkKind kind : kKinds) {
        const std::deque<Job>& queue = most->waiting[index(kind)];
        if (!queue.empty() && queue.back().arrival > newest) {
            newest = queue.back().arrival;
            newestKind = kind;
        }
    }
    return removeWaiting(*most, *mostServer, newestKind,
                         most->waiting[index(newestKind)].size() - 1);
}

RequestScheduler::Job RequestScheduler::removeWaiting(ServerState& state, const std::string& server,
                                                      WorkKind kind, size_t position) {
    std::deque<Job>& queue = state.waiting[index(kind)];
    Job job = std::move(queue[position]);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(position));
    --state.waitingCount;
    --waitingInAll_;
    if (queue.empty()) {
        std::deque<std::string>& turns = turns_[index(kind)];
        turns.erase(std::find(turns.begin(), turns.end(), server));
    }
    return job;
}

void RequestScheduler::withdraw(ScheduledRequest* request) {
    std::optional<Job> withdrawn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [server, state] : servers_) {
            for (const WorkKind kind : kKinds) {
                const std::deque<Job>& queue = state.waiting[index(kind)];
                const auto found =
                    std::find_if(queue.begin(), queue.end(),
                                 [request](const Job& job) { return job.request == request; });
                if (found != queue.end()) {
                    withdrawn = removeWaiting(state, server, kind,
                                              static_cast<size_t>(found - queue.begin()));
                    break;
                }
            }
            if (withdrawn) {
                break;
            }
        }
        if (!withdrawn) {
            for (Worker& worker : workers_) {
                if (worker.job && worker.job->request == request && !worker.callerGone) {
                    worker.callerGone = true;
                    signalCallerGone(worker);
                }
            }
        }
    }
    if (withdrawn) {
        request->withdrawn();
    }
}

void RequestScheduler::signalCallerGone(Worker& worker) {
    if (!worker.callerGoneSignal.valid()) {
        return;
    }
    const uint64_t one = 1;
    while (::write(worker.callerGoneSignal.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

int RequestScheduler::callerGoneDescriptor() noexcept {
    auto* worker = static_cast<Worker*>(currentWorker.worker);
    if (worker == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!worker->job) {
        return -1;
    }
    if (!worker->callerGoneSignal.valid()) {
        worker->callerGoneSignal = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (worker->callerGone) {
            signalCallerGone(*worker);
        }
    }
    return worker->callerGoneSignal.get();
}

bool RequestScheduler::mayStart(WorkKind kind) const {
    switch (kind) {
        case WorkKind::kGeneral:
            return runningOf_[index(kind)] < limits_.generalAtOnce;
        case WorkKind::kFiles:
            return runningOf_[index(kind)] < limits_.filesAtOnce;
        case WorkKind::kCrypto:
            return laneHolders_ == 0;
        case WorkKind::kWindows:
            return true;
    }
    return false;
}

std::optional<RequestScheduler::Job> RequestScheduler::takeRunnableOf(WorkKind kind) {
    if (!mayStart(kind)) {
        return std::nullopt;
    }
    if (kind == WorkKind::kCrypto) {
        return takeLaneTurn();
    }
    const std::deque<std::string>& turns = turns_[index(kind)];
    // Of the servers with requests of the kind waiting (each in turns once,
    // in the order they came), the one served longest ago goes first: a
    // server whose request is under way waits behind every other.
    size_t chosen = turns.size();
    uint64_t chosenServed = 0;
    for (size_t looked = 0; looked < turns.size(); ++looked) {
        const ServerState& state = servers_.at(turns[looked]);
        if (mayShowAWindow(kind) && state.atUser > 0) {
            continue;
        }
        // A crypto request under way may yet come to a prompt.
        if (kind == WorkKind::kWindows && state.cryptoRunning > 0) {
            continue;
        }
        if (!fitsBeside(state.waiting[index(kind)].front())) {
            continue;
        }
        if (chosen == turns.size() || state.lastServed < chosenServed) {
            chosen = looked;
            chosenServed = state.lastServed;
        }
    }
    if (chosen == turns.size()) {
        return std::nullopt;
    }
    return takeFirstWaiting(kind, chosen);
}

RequestScheduler::Job RequestScheduler::takeFirstWaiting(WorkKind kind, size_t turn) {
    std::deque<std::string>& turns = turns_[index(kind)];
    ServerState& state = servers_.at(turns[turn]);
    std::deque<Job>& queue = state.waiting[index(kind)];
    Job job = std::move(queue.front());
    queue.pop_front();
    --state.waitingCount;
    --waitingInAll_;
    job.bytes = job.request->bytesToHold();
    job.servedBefore = state.lastServed;
    state.lastServed = ++served_;
    if (queue.empty()) {
        turns.erase(turns.begin() + static_cast<std::ptrdiff_t>(turn));
    }
    return job;
}

std::chrono::nanoseconds RequestScheduler::chargeOf(const ServerState& state) const {
    return std::max(state.laneCharge, laneFloor_);
}

std::optional<RequestScheduler::LaneTurn> RequestScheduler::nextOnLane(bool waitersOnly) const {
    std::optional<LaneTurn> next;
    const auto consider = [&next](const LaneTurn& turn) {
        // Of servers charged alike, the job that came first.
        if (!next || turn.charge < next->charge ||
            (turn.charge == next->charge && turn.arrival < next->arrival)) {
            next = turn;
        }
    };
    if (!waitersOnly) {
        const std::deque<std::string>& turns = turns_[index(WorkKind::kCrypto)];
        for (size_t turn = 0; turn < turns.size(); ++turn) {
            const ServerState& state = servers_.at(turns[turn]);
            // A server's crypto requests run one at a time, and wait while
            // its prompt or window stands: the one under way may hold what
            // the next would need (its provider's turn).
            if (state.atUser > 0 || state.cryptoRunning > 0) {
                continue;
            }
            const Job& first = state.waiting[index(WorkKind::kCrypto)].front();
            if (!fitsBeside(first)) {
                continue;
            }
            consider(LaneTurn{turn, nullptr, chargeOf(state), first.arrival});
        }
    }
    for (Worker* waiter : laneWaiters_) {
        consider(
            LaneTurn{0, waiter, chargeOf(servers_.at(waiter->job->server)), waiter->job->arrival});
    }
    return next;
}

std::optional<RequestScheduler::Job> RequestScheduler::takeLaneTurn() {
    const std::optional<LaneTurn> next = nextOnLane(false);
    if (!next) {
        return std::nullopt;
    }
    if (next->waiter != nullptr) {
        giveLane(*next->waiter);
        return std::nullopt;
    }
    return takeFirstWaiting(WorkKind::kCrypto, next->turn);
}

void RequestScheduler::holdLane(const std::string& server) {
    // The server starts at the charge of the one given the lane before it
    // at the least: time it did not want the lane is no credit.
    ServerState& state = servers_.at(server);
    laneFloor_ = std::max(laneFloor_, state.laneCharge);
    state.laneCharge = laneFloor_;
    laneServer_ = server;
    laneSince_ = clock_->now();
    ++laneHolders_;
}

void RequestScheduler::giveLane(Worker& waiter) {
    laneWaiters_.erase(std::find(laneWaiters_.begin(), laneWaiters_.end(), &waiter));
    holdLane(waiter.job->server);
    waiter.laneGiven = true;
    waiter.wake.notify_one();
}

void RequestScheduler::releaseLane() {
    --laneHolders_;
    const auto holder = servers_.find(laneServer_);
    if (holder != servers_.end()) {
        holder->second.laneCharge += clock_->now() - laneSince_;
    }
    // A job under way goes on at once when its turn has come; a waiting one
    // is started by whoever dispatches next.
    if (const std::optional<LaneTurn> next = nextOnLane(false); next && next->waiter != nullptr) {
        giveLane(*next->waiter);
    }
}

void RequestScheduler::waitForLane(Worker& worker, std::unique_lock<std::mutex>& lock) {
    worker.laneGiven = false;
    laneWaiters_.push_back(&worker);
    dispatch();
    // A waiting job whose turn it was had no thread to run on (or the
    // scheduler stops): the lane does not stand idle while a job under way
    // waits for it.
    if (laneHolders_ == 0 && !worker.laneGiven) {
        giveLane(*nextOnLane(true)->waiter);
    }
    worker.wake.wait(lock, [&worker] { return worker.laneGiven; });
}

std::optional<RequestScheduler::Job> RequestScheduler::takeRunnable(
    std::optional<WorkKind> preferred) {
    if (preferred) {
        if (auto job = takeRunnableOf(*preferred)) {
            return job;
        }
    }
    for (const WorkKind kind : kKinds) {
        if (auto job = takeRunnableOf(kind)) {
            return job;
        }
    }
    return std::nullopt;
}

bool RequestScheduler::isSmall(size_t bytes) const {
    return bytes <= limits_.bytesInFlight / 512;
}

bool RequestScheduler::fitsBeside(const Job& job) const {
    // An eighth of the bound is the small requests' own, so that a page
    // that holds little never waits for those that hold much; the rest is
    // the others', and one of them alone runs however much it holds.
    const size_t keptForSmall = limits_.bytesInFlight / 8;
    const size_t bytes = job.request->bytesToHold();
    if (isSmall(bytes)) {
        return smallBytesHeld_ + bytes <= keptForSmall;
    }
    const size_t largeHeld = bytesHeld_ - smallBytesHeld_;
    return largeHeld == 0 || largeHeld + bytes <= limits_.bytesInFlight - keptForSmall;
}

void RequestScheduler::started(const Job& job) {
    bytesHeld_ += job.bytes;
    smallBytesHeld_ += isSmall(job.bytes) ? job.bytes : 0;
    ++runningOf_[index(job.kind)];
    ServerState& state = servers_[job.server];
    ++state.running;
    if (job.kind == WorkKind::kCrypto) {
        holdLane(job.server);
        ++state.cryptoRunning;
    }
    if (job.kind == WorkKind::kWindows) {
        ++state.atUser;
    }
}

void RequestScheduler::ended(const Job& job, bool atPrompt) {
    bytesHeld_ -= job.bytes;
    smallBytesHeld_ -= isSmall(job.bytes) ? job.bytes : 0;
    --runningOf_[index(job.kind)];
    if (job.kind == WorkKind::kCrypto && !atPrompt) {
        releaseLane();
    }
    const auto server = servers_.find(job.server);
    if (server != servers_.end()) {
        ServerState& state = server->second;
        if (job.kind == WorkKind::kWindows || atPrompt) {
            --state.atUser;
        }
        if (job.kind == WorkKind::kCrypto) {
            --state.cryptoRunning;
        }
        --state.running;
    }
    if (servers_.size() > kServersKeptIdle) {
        forgetIdleServers();
    }
}

void RequestScheduler::putBack(Job job) {
    ended(job, false);
    ServerState& state = servers_[job.server];
    state.lastServed = job.servedBefore;
    std::deque<Job>& queue = state.waiting[index(job.kind)];
    if (queue.empty()) {
        turns_[index(job.kind)].push_front(job.server);
    }
    ++state.waitingCount;
    ++waitingInAll_;
    queue.push_front(std::move(job));
}

// A server's entry stays while it has nothing under way, so that a page's
// next request finds it as it was; only when many servers have come are the
// idle ones forgotten, so that many origins leave no state behind.
void RequestScheduler::forgetIdleServers() {
    std::erase_if(servers_, [](const auto& entry) {
        const ServerState& state = entry.second;
        return state.waitingCount == 0 && state.atUser == 0 && state.running == 0;
    });
}

bool RequestScheduler::startThread(Job job) {
    Worker& worker = workers_.emplace_back();
    worker.job = job;
    try {
        worker.thread = starter_->start([this, &worker] { workerLoop(worker); });
        return true;
    } catch (const std::exception&) {
        // No thread to be had now: the request waits first in its queue for
        // the next thread that comes free or can be started, as it would
        // behind maxThreads.
        writeErrorLog("request thread could not be started");
        workers_.pop_back();
        putBack(std::move(job));
        return false;
    }
}

void RequestScheduler::dispatch() {
    reapEndedThreads();
    while (!stopping_) {
        if (idle_.empty() && workers_.size() >= limits_.maxThreads) {
            return;
        }
        std::optional<Job> job = takeRunnable(std::nullopt);
        if (!job) {
            return;
        }
        started(*job);
        if (!idle_.empty()) {
            Worker* worker = idle_.back();
            idle_.pop_back();
            worker->job = std::move(job);
            worker->wake.notify_one();
            continue;
        }
        if (!startThread(std::move(*job))) {
            return;
        }
    }
}

bool RequestScheduler::endIdle(Worker& worker) {
    if (worker.job || stopping_ || workers_.size() <= limits_.keptThreads) {
        return false;
    }
    idle_.erase(std::remove(idle_.begin(), idle_.end(), &worker), idle_.end());
    worker.ended = true;
    endedThreads_.push_back(std::move(worker.thread));
    workers_.remove_if([&worker](const Worker& w) { return &w == &worker; });
    return true;
}

void RequestScheduler::workerLoop(Worker& worker) {
    currentWorker = CurrentWorker{this, &worker};
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (!worker.job) {
            if (stopping_) {
                worker.ended = true;
                idle_.erase(std::remove(idle_.begin(), idle_.end(), &worker), idle_.end());
                allEnded_.notify_all();
                return;
            }
            // Whether this thread is one too many is decided when its idle
            // time is up, not before: the others may have ended meanwhile.
            if (worker.wake.wait_for(lock, limits_.idleThreadLife) == std::cv_status::timeout &&
                endIdle(worker)) {
                return;  // worker is gone with its entry
            }
        }
        const Job job = *worker.job;
        lock.unlock();
        const std::optional<WorkKind> belongsTo = job.request->run();
        lock.lock();
        ended(job, worker.atPrompt);
        // A request whose caller left while it was looked at is not queued
        // again for nobody.
        const bool callerGone = worker.callerGone;
        worker.atPrompt = false;
        worker.callerGone = false;
        worker.callerGoneSignal = UniqueFd();
        worker.job.reset();
        bool refusedAgain = false;
        ScheduledRequest* pushedOut = nullptr;
        if (belongsTo && !callerGone) {
            refusedAgain = !enqueue(Job{job.request, job.server, *belongsTo}, &pushedOut);
        }
        // The warm thread goes straight on with the next request it may run;
        // the others are handed to idle or new threads.
        if (!stopping_) {
            std::optional<Job> next = takeRunnable(job.kind);
            if (next) {
                started(*next);
                worker.job = std::move(next);
            }
        }
        dispatch();
        if (!worker.job) {
            idle_.push_back(&worker);
        }
        if (pushedOut != nullptr) {
            lock.unlock();
            pushedOut->refused();
            lock.lock();
        }
        if (!belongsTo || refusedAgain || callerGone) {
            lock.unlock();
            if (refusedAgain) {
                job.request->refused();
            } else if (belongsTo) {
                job.request->withdrawn();
            } else {
                job.request->finished();
            }
            lock.lock();
        }
    }
}

void RequestScheduler::waitingForUser(bool waiting) noexcept {
    auto* worker = static_cast<Worker*>(currentWorker.worker);
    if (worker == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!worker->job || worker->job->kind != WorkKind::kCrypto || worker->atPrompt == waiting) {
        return;
    }
    worker->atPrompt = waiting;
    const auto server = servers_.find(worker->job->server);
    if (server == servers_.end()) {
        return;
    }
    ServerState& state = server->second;
    if (waiting) {
        // Another server's crypto request may run while this one waits; the
        // server's own wait. The wait is not charged.
        ++state.atUser;
        releaseLane();
        dispatch();
        return;
    }
    // Back from the prompt, the request takes its turn like any other: it
    // never works beside the lane's holder.
    --state.atUser;
    waitForLane(*worker, lock);
}

void RequestScheduler::yieldLane() noexcept {
    auto* worker = static_cast<Worker*>(currentWorker.worker);
    if (worker == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!worker->job || worker->job->kind != WorkKind::kCrypto || worker->atPrompt ||
        laneHolders_ == 0 || laneServer_ != worker->job->server) {
        return;
    }
    // Charged with the slice, the job takes its turn again: a server that
    // used less goes first, and this one goes on at once when none does.
    releaseLane();
    waitForLane(*worker, lock);
}

void RequestScheduler::reapEndedThreads() {
    for (std::thread& thread : endedThreads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    endedThreads_.clear();
}

RequestScheduler::Counts RequestScheduler::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Counts counts;
    counts.threads = workers_.size();
    counts.idleThreads = idle_.size();
    for (const Worker& worker : workers_) {
        counts.running += worker.job ? 1 : 0;
    }
    for (const auto& [server, state] : servers_) {
        counts.waiting += state.waitingCount;
        counts.atUser += state.atUser;
    }
    counts.laneWaiters = laneWaiters_.size();
    counts.bytesHeld = bytesHeld_;
    return counts;
}
