// The nginx module's requests on the host's scheduler: run on its threads,
// and handed back to the event loop through an eventfd, which the module
// watches like a connection.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "common/error_log.h"
#include "common/host_settings.h"
#include "common/registry_values.h"
#include "common/site.h"
#include "host/dispatcher/peer_lookup.h"
#include "host/dispatcher/process_request.h"
#include "host/dispatcher/quolt_dispatch.h"
#include "host/dispatcher/request_dispatcher.h"
#include "host/dispatcher/request_scheduler.h"
#include "host/dispatcher/window_bounds.h"
#include "host/dispatcher/work_costs_calibration.h"
#include "platform/dialog-channel/ending_notice.h"

namespace {

// The requests done and not yet taken by the event loop. The descriptor is
// written only when the list was empty and the loop is asleep: while it is
// awake (it answers what is done, or it took a request and will look again
// before it sleeps), a request done is taken on that same wake-up. It is
// written after the lock is let go: the loop it wakes takes the lock first.
class DoneRequests {
public:
    bool open() {
        fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        return fd_ >= 0;
    }
    int fd() const { return fd_; }

    void add(quolt_job_t* job) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job->next_done = head_;
            wake = head_ == nullptr && !loopAwake_ && !signalled_;
            head_ = job;
            signalled_ = signalled_ || wake;
        }
        if (wake) {
            const uint64_t one = 1;
            while (::write(fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
            }
        }
    }

    // The loop will call take() before it sleeps.
    void stayAwake() {
        std::lock_guard<std::mutex> lock(mutex_);
        loopAwake_ = true;
    }

    // The loop calls again after answering what it took, until nothing is
    // left; then it may sleep, and the next request done wakes it.
    quolt_job_t* take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (signalled_) {
            // Set while the descriptor is readable or about to be: a read
            // that finds it empty leaves the flag for the write on its way,
            // whose wake-up reads it then.
            uint64_t count = 0;
            ssize_t got = 0;
            while ((got = ::read(fd_, &count, sizeof(count))) < 0 && errno == EINTR) {
            }
            signalled_ = got < 0 && errno == EAGAIN;
        }
        quolt_job_t* all = head_;
        head_ = nullptr;
        loopAwake_ = all != nullptr;
        return all;
    }

private:
    int fd_ = -1;
    std::mutex mutex_;
    quolt_job_t* head_ = nullptr;
    bool loopAwake_ = false;
    // A write was decided and its value not read yet.
    bool signalled_ = false;
};

DoneRequests& doneRequests() {
    static DoneRequests done;
    return done;
}

// The reply of a request refused for its server's backlog: a page that sent
// more than its share gets an answer that says so, as JSON.
void refuse(quolt_job_t* job) {
    (void)copyReply(tooManyWaitingReply(), &job->reply);
}

class ModuleRequest : public ScheduledRequest {
public:
    // sorted: its kind is known (by its route, or by a look at its body as
    // it was queued), and its window command when it is one; else its first
    // run looks at its body.
    ModuleRequest(quolt_job_t* job, bool sorted, std::optional<int32_t> windowCommand)
        : job_(job), sorted_(sorted), windowCommand_(windowCommand) {}

    RunOutcome run() noexcept override {
        quolt_prepare_thread();
        if (standing_.descriptor >= 0) {
            // Its window answered, ran out of time, or its client went.
            HostReply reply;
            try {
                reply = hostDispatcher().finishStanding(standing_);
            } catch (const std::exception& e) {
                writeErrorLog(e.what());
                reply = HostReply{host_status::kServerError, {}};
            }
            standing_ = StandingWindow();
            (void)copyReply(reply, &job_->reply);
            return std::nullopt;
        }
        if (!sorted_) {
            // The first look reads the body as far as a scan goes, and holds
            // nothing: a request of another kind, or one that holds much,
            // waits again on its kind for what it needs.
            sorted_ = true;
            try {
                const SortedRequest sorted = sortRequest(
                    std::string_view(job_->body.data, job_->body.len),
                    std::string_view(job_->uri.data, job_->uri.len), job_->body_mapped != 0);
                const WorkKind kind = sorted.kind;
                windowCommand_ = sorted.windowCommand;
                job_->kind = static_cast<int>(kind);
                if (kind != WorkKind::kGeneral || bytesToHold() > kHeldByALook) {
                    return kind;
                }
            } catch (...) {
                writeErrorLog("request could not be sorted");
            }
        }
        HostReply processed;
        if (readAhead_) {
            callReadJob(*readAhead_);
            if (readAhead_->step != DispatchedRequest::Step::kAnswered) {
                // Answered on the event loop as it takes the request back.
                answerLeft_ = true;
                RunOutcome outcome;
                outcome.lastingWindow = readAhead_->reply.lastingWindow;
                readAhead_->reply.lastingWindow = -1;
                return outcome;
            }
            processed = answerReadJob(*readAhead_);
            // Run again as window work, it is read again there.
            readAhead_.reset();
        } else {
            processed = processSortedJob(*job_, windowCommand_);
        }
        if (processed.needsWindowWork) {
            job_->kind = QUOLT_KIND_WINDOWS;
            return WorkKind::kWindows;
        }
        RunOutcome outcome;
        outcome.lastingWindow = processed.lastingWindow;
        if (processed.standing.descriptor >= 0) {
            standing_ = processed.standing;
            outcome.standingWindow = standing_.descriptor;
            outcome.deadline = std::chrono::steady_clock::now() + standing_.answerTime;
            return outcome;
        }
        (void)copyReply(processed, &job_->reply);
        return outcome;
    }

    // Its body as far as it is in memory (a spooled one is mapped from its
    // file), the texts parsed out of it, and the bytes they decode to; a
    // window command's by what the command carries (a save's data is only
    // lent to the library, read once its window has answered).
    size_t bytesToHold() const noexcept override {
        if (!sorted_) {
            return 0;
        }
        const size_t body = job_->body.len;
        if (windowCommand_) {
            return windowRunBytes(*windowCommand_, body, job_->body_mapped != 0);
        }
        return (job_->body_mapped != 0 ? 0 : body) + body + body / 2;
    }

    void finished() noexcept override { doneRequests().add(job_); }

    // A crypto request is read as it is submitted, on the event loop.
    void readAhead() noexcept {
        if (job_->kind == QUOLT_KIND_CRYPTO) {
            readAhead_ = readJobAhead(*job_);
        }
    }

    // On the event loop, as it takes the request back: the reply of a
    // request read ahead, whose thread left it for here.
    void answerIfLeft() noexcept {
        if (answerLeft_) {
            (void)copyReply(answerReadJob(*readAhead_), &job_->reply);
        }
    }

    void refused() noexcept override {
        refuse(job_);
        doneRequests().add(job_);
    }

    size_t bytesAtWindow() const noexcept override { return job_->body.len; }

    void refusedForWindowBytes() noexcept override {
        (void)copyReply(windowBytesFullReply(), &job_->reply);
        doneRequests().add(job_);
    }

    // Nobody takes the reply: the event loop ends the request as its
    // client's own close.
    void withdrawn() noexcept override {
        job_->reply = quolt_reply_t{0, nullptr, 0};
        doneRequests().add(job_);
    }

private:
    // A request run on its first look without queueing it again.
    static constexpr size_t kHeldByALook = 64 * 1024;

    quolt_job_t* job_;
    bool sorted_;
    std::optional<int32_t> windowCommand_;
    // The window the request left standing, until it is finished.
    StandingWindow standing_;
    // The request as read on submission, when it was, and whether its
    // reply is left to be made.
    std::optional<DispatchedRequest> readAhead_;
    bool answerLeft_ = false;
};

// The host's registry value that bounds the requests of all servers waiting
// together; well under the worker's connections, each of which a waiting
// request holds.
constexpr const char* kWaitingRequestsValue = "WaitingRequests";
// The one that bounds the memory of the requests under way, in bytes.
constexpr const char* kRequestBytesValue = "RequestBytes";

// The host's registry values that bound the windows and prompts standing on
// the desktop, and the prompts, of all servers together.
constexpr const char* kWindowsOnDesktopValue = "WindowsOnDesktop";
constexpr const char* kPromptsAtOnceValue = "PromptsAtOnce";

// The one that bounds the bodies of the window requests let in, until their
// windows end, of all servers together, in bytes.
constexpr const char* kWindowBytesValue = "WindowBytes";

// A bound the host's settings may lower or raise; 0 or no number keeps it.
void configure(size_t& bound, const char* valueName) {
    const auto configured =
        readRegistryUnsigned(RegistryRoot::CurrentUser, kHostSettingsKey, valueName);
    if (configured && *configured > 0) {
        bound = *configured;
    }
}

RequestScheduler::Limits configuredLimits() {
    RequestScheduler::Limits limits;
    configure(limits.waitingInAll, kWaitingRequestsValue);
    configure(limits.bytesInFlight, kRequestBytesValue);
    configure(limits.onDesktop, kWindowsOnDesktopValue);
    configure(limits.promptsAtOnce, kPromptsAtOnceValue);
    configure(limits.windowBytes, kWindowBytesValue);
    limits.promptsWaiting = limits.promptsAtOnce;
    limits.costs = WorkCostsCalibration::host();
    // Drawn afresh each start, so no page can learn where the lot falls.
    limits.placesSeed = (uint64_t{std::random_device{}()} << 32U) | std::random_device{}();
    return limits;
}

std::unique_ptr<RequestScheduler>& scheduler() {
    static std::unique_ptr<RequestScheduler> theScheduler;
    return theScheduler;
}

// job->scheduled holds the ScheduledRequest of the job: its ModuleRequest,
// or a PeerLookup while it waits for its peer's owner, or nothing when it
// was answered without the scheduler.
ScheduledRequest* scheduledOf(const quolt_job_t* job) {
    return static_cast<ScheduledRequest*>(job->scheduled);
}

// A body up to this size that names its command (or may propose a folder)
// is looked at on the event loop as it is queued, which costs the loop less
// than reading the body did: its kind is learned without a turn of its own
// among the general work every server shares. A larger one is looked at on
// its first general turn, off the loop.
constexpr size_t kSortedOnTheLoop = 1024 * 1024;

// The request's kind as it is queued, and whether that is its kind for
// certain (else its first run looks at its body).
struct QueuedKind {
    SortedRequest sorted;
    bool certain = false;
};
QueuedKind kindAsQueued(const quolt_job_t& job) {
    const std::string_view uri(job.uri.data, job.uri.len);
    const WorkKind byRoute = kindOfRoute(uri);
    if (byRoute != WorkKind::kGeneral) {
        return {{byRoute, windowCommandOfRoute(uri)}, true};
    }
    if (job.body.len > kSortedOnTheLoop) {
        return {{byRoute, std::nullopt}, false};
    }
    return {sortRequest(std::string_view(job.body.data, job.body.len), uri, job.body_mapped != 0),
            true};
}

// Queues a request of the host's own user under its server. Throws when it
// cannot.
void queueUnderItsServer(quolt_job_t* job) {
    const QueuedKind queued = kindAsQueued(*job);
    const WorkKind kind = queued.sorted.kind;
    job->kind = static_cast<int>(kind);
    auto request =
        std::make_unique<ModuleRequest>(job, queued.certain, queued.sorted.windowCommand);
    request->readAhead();
    std::string server =
        serverOf(std::string_view(job->origin.data, job->origin.data ? job->origin.len : 0));
    job->scheduled = static_cast<ScheduledRequest*>(request.get());
    // Owned from here on by the job, until the event loop takes it back.
    ModuleRequest* scheduled = request.release();
    scheduler()->submit(scheduled, std::move(server), kind);
}

// Answered on the event loop, never queued: handed back as any request done.
void answerAtOnce(quolt_job_t* job, const HostReply& reply) {
    (void)copyReply(reply, &job->reply);
    job->scheduled = nullptr;
    doneRequests().add(job);
}

// The peer's owner is read from the connection table on a general thread,
// the request waiting for it under its connection, not its origin.
void lookUpPeer(quolt_job_t* job, const PeerConnection& connection) {
    auto lookup = std::make_unique<PeerLookup>(hostPeerIdentity(), connection,
                                               [job] { doneRequests().add(job); });
    job->scheduled = static_cast<ScheduledRequest*>(lookup.get());
    scheduler()->submit(lookup.release(), peerLookupServer(connection.number), WorkKind::kGeneral);
}

// On the event loop, a request back from its peer's lookup: queued under
// its server when its peer is the host's user (true), else given its answer.
bool queuedAfterLookup(quolt_job_t* job, const PeerLookup& lookup) {
    using Outcome = PeerLookup::Outcome;
    job->scheduled = nullptr;
    if (lookup.callerGone()) {
        return false;  // its reply stays empty, as a withdrawn request's
    }
    if (lookup.outcome() == Outcome::kRefused) {
        refuse(job);
        return false;
    }
    if (lookup.outcome() != Outcome::kSameUser) {
        (void)copyReply(answerForeignJob(*job, lookup.failure()), &job->reply);
        return false;
    }
    try {
        if (scheduler()) {
            queueUnderItsServer(job);
            return true;
        }
    } catch (...) {
        writeErrorLog("request could not be scheduled");
    }
    job->scheduled = nullptr;
    job->reply.status = host_status::kServerError;
    return false;
}

// The requests done among those taken: each request's own object goes, and
// a request back from its peer's lookup and queued again is left out.
quolt_job_t* takeBackDone(quolt_job_t* taken) {
    quolt_job_t* done = nullptr;
    quolt_job_t** last = &done;
    for (quolt_job_t *job = taken, *next = nullptr; job != nullptr; job = next) {
        next = job->next_done;
        ScheduledRequest* scheduled = scheduledOf(job);
        if (auto* lookup = dynamic_cast<PeerLookup*>(scheduled)) {
            const bool queued = queuedAfterLookup(job, *lookup);
            delete lookup;
            if (queued) {
                continue;
            }
        } else if (auto* request = dynamic_cast<ModuleRequest*>(scheduled)) {
            request->answerIfLeft();
            delete request;
            job->scheduled = nullptr;
        }
        *last = job;
        last = &job->next_done;
    }
    *last = nullptr;
    return done;
}

}  // namespace

RequestScheduler* hostScheduler() noexcept {
    return scheduler().get();
}

extern "C" {

int quolt_scheduler_open(void) {
    try {
        if (!doneRequests().open()) {
            return -1;
        }
        // Its diagnostics socket is opened now, before the worker serves.
        (void)hostPeerIdentity();
        scheduler() = std::make_unique<RequestScheduler>(configuredLimits());
        scheduler()->watchEnding(dialogs::endingNotice());
        return doneRequests().fd();
    } catch (...) {
        writeErrorLog("request scheduler failed to start");
        return -1;
    }
}

int quolt_scheduler_submit(quolt_job_t* job) {
    try {
        job->reply = quolt_reply_t{0, nullptr, 0};
        job->next_done = nullptr;
        job->scheduled = nullptr;
        if (!scheduler()) {
            return -1;
        }
        // Who sent it is known before it may wait: another user's program
        // holds no place in any queue and counts in no bound.
        const PeerConnection connection = connectionOf(*job);
        const std::optional<bool> sameUser = hostPeerIdentity().sameUserWithoutWaiting(connection);
        if (!sameUser) {
            lookUpPeer(job, connection);
        } else if (!*sameUser) {
            answerAtOnce(job, answerForeignJob(*job, nullptr));
        } else {
            queueUnderItsServer(job);
        }
        return 0;
    } catch (...) {
        writeErrorLog("request could not be scheduled");
        return -1;
    }
}

void quolt_scheduler_withdraw(quolt_job_t* job) {
    ScheduledRequest* scheduled = scheduledOf(job);
    if (scheduler() && scheduled != nullptr) {
        if (auto* lookup = dynamic_cast<PeerLookup*>(scheduled)) {
            lookup->callerWent();
        }
        scheduler()->withdraw(scheduled);
    }
}

void quolt_scheduler_loop_awake(void) {
    doneRequests().stayAwake();
}

quolt_job_t* quolt_scheduler_take_done(void) {
    // Taken until some are done or none is left: the loop stops calling at
    // the first NULL, and one that took requests is not woken for more.
    for (;;) {
        quolt_job_t* taken = doneRequests().take();
        if (taken == nullptr) {
            return nullptr;
        }
        if (quolt_job_t* done = takeBackDone(taken)) {
            return done;
        }
    }
}

void quolt_scheduler_close(void) {
    scheduler().reset();
    // The worker ends: what is done and no longer sent goes with it.
    for (quolt_job_t* job = quolt_scheduler_take_done(); job != nullptr; job = job->next_done) {
        quolt_reply_free(&job->reply);
    }
}
}
