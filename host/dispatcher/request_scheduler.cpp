#include "host/dispatcher/request_scheduler.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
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

RequestScheduler::RequestScheduler(Limits limits, std::shared_ptr<ThreadStarter> starter,
                                   std::shared_ptr<LaneClock> clock)
    : limits_(limits),
      starter_(starter ? std::move(starter) : std::make_shared<PlainThreads>()),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyLaneClock>()),
      pollerWake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!pollerWake_.valid()) {
        throw std::system_error(errno, std::generic_category(), "scheduler wake-up descriptor");
    }
}

void RequestScheduler::watchEnding(int descriptor) {
    std::lock_guard<std::mutex> lock(mutex_);
    endingNotice_ = descriptor;
}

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
        desktopChanged_.notify_all();
        wakePoller();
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
    }
    if (poller_.joinable()) {
        poller_.join();
    }
    // The windows still standing are finished here: their requests are
    // answered (their windows closed as the user's cancel, or as the
    // service's end once it was announced).
    std::vector<Job> unfinished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Standing& standing : standing_) {
            unfinished.push_back(standing.job);
        }
        unfinished.insert(unfinished.end(), finishing_.begin(), finishing_.end());
        standing_.clear();
        finishing_.clear();
        lasting_.clear();
        servers_.clear();
    }
    for (Job& job : unfinished) {
        job.finishing = true;
        (void)job.request->run();
        job.request->finished();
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
                    desktopChanged_.notify_all();
                }
            }
            for (Standing& standing : standing_) {
                if (standing.job.request == request) {
                    standing.callerGone = true;
                    wakePoller();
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

RequestScheduler::Worker* RequestScheduler::currentJobWorker() const {
    auto* worker = static_cast<Worker*>(currentWorker.worker);
    return worker != nullptr && currentWorker.scheduler == this && worker->job ? worker : nullptr;
}

UserWaitObserver::WindowWay RequestScheduler::windowWay() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const Worker* worker = currentJobWorker();
    if (worker == nullptr) {
        return WindowWay::kWaited;
    }
    if (worker->job->kind != WorkKind::kWindows) {
        return WindowWay::kNotHere;
    }
    // Without the poller the window is waited for, as a thread of its own.
    return startPoller() ? WindowWay::kLeftStanding : WindowWay::kWaited;
}

bool RequestScheduler::mayLeaveLastingWindow() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const Worker* worker = currentJobWorker();
    if (worker == nullptr) {
        return true;
    }
    const auto server = servers_.find(worker->job->server);
    return server == servers_.end() || server->second.lasting < limits_.lastingPerServer;
}

bool RequestScheduler::awaitPromptPlace() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    Worker* worker = currentJobWorker();
    if (worker == nullptr) {
        return true;
    }
    const std::string server = worker->job->server;
    bool counted = false;
    bool placed = false;
    for (;;) {
        const auto state = servers_.find(server);
        const bool ownWindow = state != servers_.end() && state->second.windows > 0;
        // Prompts have a bound of their own: a desktop full of other
        // servers' windows does not hold a bank's password prompt back.
        const bool room = prompts_ < limits_.promptsAtOnce;
        if (worker->callerGone) {
            break;
        }
        if (stopping_) {
            ++prompts_;
            placed = true;
            break;
        }
        if (!ownWindow && room) {
            ++prompts_;
            placed = true;
            break;
        }
        // The server's own window is waited for; room on a full desktop
        // only while few others wait for it, each with its thread.
        if (!ownWindow && !counted) {
            if (promptWaiters_ >= limits_.promptsWaiting) {
                break;
            }
            ++promptWaiters_;
            counted = true;
        }
        desktopChanged_.wait(lock);
    }
    if (counted) {
        --promptWaiters_;
    }
    return placed;
}

void RequestScheduler::promptEnded() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (prompts_ > 0) {
        --prompts_;
    }
    desktopChanged_.notify_all();
    dispatch();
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
            return onDesktop() < limits_.onDesktop;
    }
    return false;
}

size_t RequestScheduler::onDesktop() const {
    return runningOf_[index(WorkKind::kWindows)] + lasting_.size() + prompts_;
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
    size_t chosenLasting = 0;
    for (size_t looked = 0; looked < turns.size(); ++looked) {
        const ServerState& state = servers_.at(turns[looked]);
        // A server's prompt holds back its windows and crypto requests; its
        // window holds back only its windows (its crypto requests wait at a
        // prompt, if they come to one, for the window to end).
        const size_t prompts = state.atUser - state.windows;
        if (kind == WorkKind::kCrypto && prompts > 0) {
            continue;
        }
        if (kind == WorkKind::kWindows && state.atUser > 0) {
            continue;
        }
        // A crypto request under way may yet come to a prompt.
        if (kind == WorkKind::kWindows && state.cryptoRunning > 0) {
            continue;
        }
        if (!fitsBeside(state.waiting[index(kind)].front())) {
            continue;
        }
        // Of the windows, a server with none on the desktop goes before any
        // server's next one.
        const size_t lasting = kind == WorkKind::kWindows ? state.lasting : 0;
        if (chosen == turns.size() || lasting < chosenLasting ||
            (lasting == chosenLasting && state.lastServed[index(kind)] < chosenServed)) {
            chosen = looked;
            chosenServed = state.lastServed[index(kind)];
            chosenLasting = lasting;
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
    job.servedBefore = state.lastServed[index(kind)];
    state.lastServed[index(kind)] = ++served_;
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
            // its prompt stands: the one under way may hold what the next
            // would need (its provider's turn). Its window holds back only
            // its prompts.
            if (state.atUser > state.windows || state.cryptoRunning > 0) {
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
    // A window that answered is finished first: its user waits for it.
    if (!finishing_.empty()) {
        Job job = std::move(finishing_.front());
        finishing_.pop_front();
        return job;
    }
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

size_t RequestScheduler::largeShare() const {
    // An eighth of the bound is the small requests' own, so that a page
    // that holds little never waits for those that hold much.
    return limits_.bytesInFlight - limits_.bytesInFlight / 8;
}

bool RequestScheduler::fitsBeside(const Job& job) const {
    const size_t bytes = job.request->bytesToHold();
    if (isSmall(bytes)) {
        return smallBytesHeld_ + bytes <= limits_.bytesInFlight / 8;
    }
    // Of the rest, one running request alone runs however much it holds:
    // what is held before requests run never keeps them all waiting.
    const size_t largeHeld = bytesHeld_ - smallBytesHeld_;
    return largeHeld == heldBeforeRunning_ || largeHeld + bytes <= largeShare();
}

std::optional<RequestScheduler::BytesHold> RequestScheduler::holdBytes(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t largeHeld = bytesHeld_ - smallBytesHeld_;
    if (stopping_ || largeHeld + bytes > largeShare()) {
        return std::nullopt;
    }
    bytesHeld_ += bytes;
    heldBeforeRunning_ += bytes;
    return BytesHold(this, bytes);
}

void RequestScheduler::giveBackHeld(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytesHeld_ -= bytes;
    heldBeforeRunning_ -= bytes;
    // Requests that waited for memory may fit now.
    if (!stopping_) {
        dispatch();
    }
}

void RequestScheduler::started(const Job& job) {
    if (job.finishing) {
        return;  // counted since its window opened
    }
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
        ++state.windows;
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
        if (job.kind == WorkKind::kWindows) {
            --state.windows;
        }
        if (job.kind == WorkKind::kCrypto) {
            --state.cryptoRunning;
        }
        --state.running;
    }
    if (job.kind == WorkKind::kWindows) {
        desktopChanged_.notify_all();
    }
    if (servers_.size() > kServersKeptIdle) {
        forgetIdleServers();
    }
}

void RequestScheduler::putBack(Job job) {
    ended(job, false);
    ServerState& state = servers_[job.server];
    state.lastServed[index(job.kind)] = job.servedBefore;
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
        return state.waitingCount == 0 && state.atUser == 0 && state.running == 0 &&
               state.lasting == 0;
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
        RunOutcome outcome = job.request->run();
        lock.lock();
        // A request whose caller left while it was looked at is not queued
        // again for nobody, and a window it left standing is finished at
        // once.
        const bool callerGone = worker.callerGone;
        const bool atPrompt = worker.atPrompt;
        worker.atPrompt = false;
        worker.callerGone = false;
        worker.callerGoneSignal = UniqueFd();
        worker.job.reset();
        if (outcome.lastingWindow >= 0) {
            keepLasting(job.server, UniqueFd(outcome.lastingWindow));
        }
        const bool stands = outcome.standingWindow >= 0;
        if (stands) {
            // Its counts stay, as if it ran on: the window is on the desktop.
            // Without a poller to watch it, it is finished at once, as a
            // cancel.
            if (!stopping_ && startPoller()) {
                standing_.push_back(
                    Standing{job, outcome.standingWindow, outcome.deadline, callerGone});
                wakePoller();
            } else {
                Job finishing = job;
                finishing.finishing = true;
                finishing_.push_back(std::move(finishing));
            }
        } else {
            ended(job, atPrompt);
        }
        const std::optional<WorkKind> belongsTo = stands ? std::nullopt : outcome.belongsTo;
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
        if (!stands && (!belongsTo || refusedAgain || callerGone)) {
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

void RequestScheduler::keepLasting(const std::string& server, UniqueFd descriptor) {
    servers_[server].lasting += 1;
    lasting_.push_back(Lasting{server, std::move(descriptor)});
    wakePoller();
}

bool RequestScheduler::startPoller() {
    if (poller_.joinable()) {
        return true;
    }
    try {
        poller_ = starter_->start([this] { pollerLoop(); });
        return true;
    } catch (const std::exception&) {
        writeErrorLog("window poller could not be started");
        return false;
    }
}

void RequestScheduler::wakePoller() {
    const uint64_t one = 1;
    while (::write(pollerWake_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

void RequestScheduler::finishStanding(std::list<Standing>::iterator standing) {
    Job job = standing->job;
    job.finishing = true;
    standing_.erase(standing);
    finishing_.push_back(std::move(job));
    dispatch();
}

// The one thread that watches every window standing without a thread of
// its own, and every window that outlived its request.
void RequestScheduler::pollerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<pollfd> entries;
    std::vector<std::list<Standing>::iterator> standing;
    std::vector<std::list<Lasting>::iterator> lasting;
    while (!stopping_) {
        entries.assign({pollfd{pollerWake_.get(), POLLIN, 0}, pollfd{endingNotice_, POLLIN, 0}});
        standing.clear();
        lasting.clear();
        auto nearest = std::chrono::steady_clock::time_point::max();
        for (auto it = standing_.begin(); it != standing_.end(); ++it) {
            entries.push_back(pollfd{it->descriptor, POLLIN, 0});
            standing.push_back(it);
            nearest = std::min(
                nearest, it->callerGone ? std::chrono::steady_clock::time_point() : it->deadline);
        }
        for (auto it = lasting_.begin(); it != lasting_.end(); ++it) {
            entries.push_back(pollfd{it->descriptor.get(), POLLIN | POLLRDHUP, 0});
            lasting.push_back(it);
        }
        int timeout = -1;
        if (nearest != std::chrono::steady_clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                nearest - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                left.count(), 0, std::numeric_limits<int>::max()));
        }
        lock.unlock();
        int ready = 0;
        do {
            ready = ::poll(entries.data(), entries.size(), timeout);
        } while (ready < 0 && errno == EINTR);
        lock.lock();
        if ((entries[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)::read(pollerWake_.get(), &count, sizeof(count));
        }
        const bool ending = (entries[1].revents & POLLIN) != 0;
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < standing.size(); ++i) {
            const Standing& entry = *standing[i];
            if (ending || entries[2 + i].revents != 0 || entry.callerGone ||
                now >= entry.deadline) {
                finishStanding(standing[i]);
            }
        }
        for (size_t i = 0; i < lasting.size(); ++i) {
            const short events = entries[2 + standing.size() + i].revents;
            if (events == 0) {
                continue;
            }
            char drop[256];
            if ((events & (POLLHUP | POLLRDHUP | POLLERR)) == 0 &&
                ::recv(lasting[i]->descriptor.get(), drop, sizeof(drop), MSG_DONTWAIT) > 0) {
                continue;  // the window said something; it still stands
            }
            const auto server = servers_.find(lasting[i]->server);
            if (server != servers_.end()) {
                --server->second.lasting;
            }
            lasting_.erase(lasting[i]);
            desktopChanged_.notify_all();
            dispatch();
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
    counts.standingWindows = standing_.size();
    counts.lastingWindows = lasting_.size();
    counts.prompts = prompts_;
    counts.promptsWaiting = promptWaiters_;
    counts.laneWaiters = laneWaiters_.size();
    counts.bytesHeld = bytesHeld_;
    return counts;
}
