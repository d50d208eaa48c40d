// The host's scheduler: requests wait without a thread, take turns between
// servers (on the crypto lane by the time each server held it), wait behind
// their own server's prompt, and always get a thread.

#include "host/dispatcher/request_scheduler.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_event.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::kSafetyNet;
constexpr int kSafetyNetMs = static_cast<int>(std::chrono::milliseconds(kSafetyNet).count());

using testsupport::Event;

// The order in which requests (or their slices) began to run; then runs
// once count names are in, on the thread that added the last.
class RunOrder {
public:
    void add(const std::string& name) {
        std::function<void()> reached;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            names_.push_back(name);
            if (names_.size() == thenAt_) {
                reached = std::move(then_);
            }
        }
        if (reached) {
            reached();
        }
    }
    void whenReaches(size_t count, std::function<void()> then) {
        std::lock_guard<std::mutex> lock(mutex_);
        thenAt_ = count;
        then_ = std::move(then);
    }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }
    // Where name first began; the count of names when it never did.
    size_t positionOf(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::find(names_.begin(), names_.end(), name) - names_.begin());
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
    size_t thenAt_ = 0;
    std::function<void()> then_;
};

// The lane's time as the simulated work spends it.
class SimulatedClock : public LaneClock {
public:
    std::chrono::nanoseconds now() override { return std::chrono::nanoseconds(now_.load()); }
    void advance(std::chrono::nanoseconds by) { now_ += by.count(); }

private:
    std::atomic<int64_t> now_{0};
};

class TestRequest : public ScheduledRequest {
public:
    explicit TestRequest(std::string name, RunOrder* order = nullptr)
        : name_(std::move(name)), order_(order) {}

    // Waits at a prompt, as the signing library reports one, until released.
    TestRequest& promptsUntilReleased() {
        prompts_ = true;
        return *this;
    }
    // Works (holds its lane) until released.
    TestRequest& worksUntilReleased() {
        works_ = true;
        return *this;
    }
    // Works until released, then stands at a window until its caller goes.
    TestRequest& standsUntilCallerGone() {
        works_ = true;
        standsUntilCallerGone_ = true;
        return *this;
    }
    TestRequest& turnsOutToBe(WorkKind kind) {
        turnsOutToBe_ = kind;
        return *this;
    }
    // Works until released, then turns out to be of kind.
    TestRequest& worksThenTurnsOutToBe(WorkKind kind) {
        turnsOutToBe_ = kind;
        worksBeforeTurningOut_ = true;
        return *this;
    }
    // Then spends each on clock per slice, yielding the lane between them.
    TestRequest& costs(SimulatedClock& clock, std::chrono::nanoseconds each, int slices = 1) {
        clock_ = &clock;
        sliceCost_ = each;
        slices_ = slices;
        return *this;
    }
    // Holds bytes of memory while it runs; after each slice, whatever the
    // scheduler says is held goes to onSlice.
    TestRequest& holds(size_t bytes, std::function<void()> onSlice = {}) {
        bytes_ = bytes;
        onSlice_ = std::move(onSlice);
        return *this;
    }
    size_t bytesToHold() const noexcept override { return bytes_; }

    RunOutcome run() noexcept override {
        if (order_ != nullptr) {
            order_->add(name_);
        }
        ++runs_;
        if (turnsOutToBe_ && runs_ == 1) {
            if (worksBeforeTurningOut_) {
                started.set();
                released.wait();
            }
            return turnsOutToBe_;
        }
        started.set();
        if (prompts_) {
            UserWaitObserver* observer = RequestScheduler::currentObserver();
            observer->waitingForUser(true);
            atPrompt.set();
            released.wait();
            observer->waitingForUser(false);
        } else if (works_) {
            released.wait();
        }
        for (int slice = 0; clock_ != nullptr && slice < slices_; ++slice) {
            if (slice > 0) {
                RequestScheduler::currentObserver()->yieldLane();
                if (order_ != nullptr) {
                    order_->add(name_ + " slice " + std::to_string(slice));
                }
            }
            clock_->advance(sliceCost_);
            if (onSlice_) {
                onSlice_();
            }
        }
        if (standsUntilCallerGone_) {
            const int gone = RequestScheduler::currentObserver()->callerGoneDescriptor();
            pollfd entry{gone, POLLIN, 0};
            atPrompt.set();
            sawCallerGone = gone >= 0 && ::poll(&entry, 1, kSafetyNetMs) == 1;
        }
        return std::nullopt;
    }
    void finished() noexcept override { done.set(); }
    void refused() noexcept override {
        wasRefused = true;
        done.set();
    }
    void withdrawn() noexcept override {
        wasWithdrawn = true;
        done.set();
    }

    Event started;
    Event atPrompt;
    Event released;
    Event done;
    std::atomic<bool> wasRefused{false};
    std::atomic<bool> wasWithdrawn{false};
    // What the caller-gone descriptor said when the request looked at it.
    std::atomic<bool> sawCallerGone{false};

private:
    std::string name_;
    RunOrder* order_;
    bool prompts_ = false;
    bool works_ = false;
    std::optional<WorkKind> turnsOutToBe_;
    bool worksBeforeTurningOut_ = false;
    bool standsUntilCallerGone_ = false;
    SimulatedClock* clock_ = nullptr;
    std::chrono::nanoseconds sliceCost_{0};
    int slices_ = 0;
    size_t bytes_ = 0;
    std::function<void()> onSlice_;
    int runs_ = 0;
};

// Threads as the scheduler starts them, counting those that ended; the next
// starts may be made to fail, as when the system has no thread to give.
class WatchedThreads : public ThreadStarter {
public:
    std::thread start(std::function<void()> body) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failures_ > 0) {
                --failures_;
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
        }
        return std::thread([this, body = std::move(body)] {
            body();
            std::lock_guard<std::mutex> lock(mutex_);
            ++ended_;
            changed_.notify_all();
        });
    }

    void failNext(int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_ = count;
    }

    // True once count threads have ended, false when the wait gave up.
    bool waitEnded(size_t count, std::chrono::milliseconds within = kSafetyNet) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return ended_ >= count; });
    }

    size_t ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int failures_ = 0;
    size_t ended_ = 0;
};

size_t processMappings() {
    std::ifstream maps("/proc/self/maps");
    size_t lines = 0;
    for (std::string line; std::getline(maps, line);) {
        ++lines;
    }
    return lines;
}

// Waits until the scheduler's counts satisfy done.
template <typename Done>
bool waitForCounts(const RequestScheduler& scheduler, Done done) {
    const auto until = std::chrono::steady_clock::now() + kSafetyNet;
    while (!done(scheduler.counts())) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(RequestScheduler, WhenEveryThreadStandsAtAPromptTheNextRequestGetsTheFirstThreadFreed) {
    RequestScheduler::Limits limits;
    limits.maxThreads = 3;
    RequestScheduler scheduler(limits);

    std::vector<std::unique_ptr<TestRequest>> prompts;
    for (const char* server : {"a.ru", "b.ru", "c.ru"}) {
        prompts.push_back(std::make_unique<TestRequest>(server));
        prompts.back()->promptsUntilReleased();
        ASSERT_TRUE(scheduler.submit(prompts.back().get(), server, WorkKind::kCrypto));
        ASSERT_TRUE(prompts.back()->atPrompt.wait());
    }
    TestRequest other("d.ru");
    ASSERT_TRUE(scheduler.submit(&other, "d.ru", WorkKind::kGeneral));
    EXPECT_EQ(scheduler.counts().waiting, 1u);
    EXPECT_FALSE(other.started.isSet());

    for (auto& prompt : prompts) {
        prompt->released.set();
    }
    ASSERT_TRUE(other.done.wait());
    for (auto& prompt : prompts) {
        ASSERT_TRUE(prompt->done.wait());
    }
}

TEST(RequestScheduler, PromptsOfManyServersLeaveTheLaneToAnother) {
    RequestScheduler scheduler;
    std::vector<std::unique_ptr<TestRequest>> prompts;
    for (int i = 0; i < 20; ++i) {
        const std::string server = "site" + std::to_string(i) + ".ru";
        prompts.push_back(std::make_unique<TestRequest>(server));
        prompts.back()->promptsUntilReleased();
        ASSERT_TRUE(scheduler.submit(prompts.back().get(), server, WorkKind::kCrypto));
    }
    for (auto& prompt : prompts) {
        ASSERT_TRUE(prompt->atPrompt.wait());
    }
    TestRequest bank("bank.ru");
    ASSERT_TRUE(scheduler.submit(&bank, "bank.ru", WorkKind::kCrypto));
    ASSERT_TRUE(bank.done.wait());
    for (auto& prompt : prompts) {
        prompt->released.set();
        ASSERT_TRUE(prompt->done.wait());
    }
}

TEST(RequestScheduler, AServersBacklogDelaysAnotherOnlyByTheWorkUnderWay) {
    RequestScheduler scheduler;
    RunOrder order;
    TestRequest first("crowd", &order);
    first.worksUntilReleased();
    ASSERT_TRUE(scheduler.submit(&first, "crowd.ru", WorkKind::kCrypto));
    ASSERT_TRUE(first.started.wait());

    std::vector<std::unique_ptr<TestRequest>> backlog;
    for (int i = 0; i < 10; ++i) {
        backlog.push_back(std::make_unique<TestRequest>("crowd", &order));
        ASSERT_TRUE(scheduler.submit(backlog.back().get(), "crowd.ru", WorkKind::kCrypto));
    }
    TestRequest bank("bank", &order);
    ASSERT_TRUE(scheduler.submit(&bank, "bank.ru", WorkKind::kCrypto));
    first.released.set();
    ASSERT_TRUE(bank.done.wait());
    for (auto& request : backlog) {
        ASSERT_TRUE(request->done.wait());
    }
    const std::vector<std::string> names = order.names();
    ASSERT_EQ(names.size(), 12u);
    EXPECT_EQ(names[0], "crowd");
    EXPECT_EQ(names[1], "bank");
}

TEST(RequestScheduler, AServersOwnRequestsWaitBehindItsPromptAndFollowIt) {
    RequestScheduler scheduler;
    RunOrder order;
    TestRequest prompt("prompt", &order);
    prompt.promptsUntilReleased();
    ASSERT_TRUE(scheduler.submit(&prompt, "bank.ru", WorkKind::kCrypto));
    ASSERT_TRUE(prompt.atPrompt.wait());

    // The same server's crypto and window requests wait; its sessions and
    // another server's work go on.
    TestRequest sameCrypto("same crypto", &order);
    TestRequest sameWindow("same window", &order);
    TestRequest sameGeneral("same general", &order);
    TestRequest otherWindow("other window", &order);
    ASSERT_TRUE(scheduler.submit(&sameCrypto, "bank.ru", WorkKind::kCrypto));
    ASSERT_TRUE(scheduler.submit(&sameWindow, "bank.ru", WorkKind::kWindows));
    ASSERT_TRUE(scheduler.submit(&sameGeneral, "bank.ru", WorkKind::kGeneral));
    ASSERT_TRUE(scheduler.submit(&otherWindow, "shop.ru", WorkKind::kWindows));
    ASSERT_TRUE(sameGeneral.done.wait());
    ASSERT_TRUE(otherWindow.done.wait());
    EXPECT_FALSE(sameCrypto.started.isSet());
    EXPECT_FALSE(sameWindow.started.isSet());

    prompt.released.set();
    ASSERT_TRUE(sameCrypto.done.wait());
    ASSERT_TRUE(sameWindow.done.wait());
    EXPECT_FALSE(sameCrypto.wasRefused);
}

TEST(RequestScheduler, AServerShowsOneWindowAtATime) {
    RequestScheduler scheduler;
    TestRequest chooser("chooser");
    chooser.worksUntilReleased();
    TestRequest secondTab("second tab");
    secondTab.worksUntilReleased();
    ASSERT_TRUE(scheduler.submit(&chooser, "bank.ru", WorkKind::kWindows));
    ASSERT_TRUE(chooser.started.wait());
    ASSERT_TRUE(scheduler.submit(&secondTab, "bank.ru", WorkKind::kWindows));
    EXPECT_EQ(scheduler.counts().waiting, 1u);
    chooser.released.set();
    ASSERT_TRUE(secondTab.started.wait());
    secondTab.released.set();
    ASSERT_TRUE(secondTab.done.wait());

    // A signature under way may yet ask for a password: the server's window
    // waits for it, another server's does not.
    TestRequest signing("signing");
    signing.worksUntilReleased();
    TestRequest afterSigning("after signing");
    TestRequest otherServers("other server");
    ASSERT_TRUE(scheduler.submit(&signing, "bank.ru", WorkKind::kCrypto));
    ASSERT_TRUE(signing.started.wait());
    ASSERT_TRUE(scheduler.submit(&afterSigning, "bank.ru", WorkKind::kWindows));
    ASSERT_TRUE(scheduler.submit(&otherServers, "shop.ru", WorkKind::kWindows));
    ASSERT_TRUE(otherServers.done.wait());
    EXPECT_FALSE(afterSigning.started.isSet());
    signing.released.set();
    ASSERT_TRUE(afterSigning.done.wait());
}

TEST(RequestScheduler, ARequestNamedInItsBodyMovesToItsKindAndABacklogIsBounded) {
    RequestScheduler::Limits limits;
    limits.waitingPerServer = 3;
    RequestScheduler scheduler(limits);
    TestRequest holder("holder");
    holder.worksUntilReleased();
    ASSERT_TRUE(scheduler.submit(&holder, "crowd.ru", WorkKind::kCrypto));
    ASSERT_TRUE(holder.started.wait());

    // Looked at on the general kind, then queued behind the lane.
    TestRequest named("named");
    named.turnsOutToBe(WorkKind::kCrypto);
    ASSERT_TRUE(scheduler.submit(&named, "crowd.ru", WorkKind::kGeneral));
    ASSERT_TRUE(waitForCounts(scheduler, [](const RequestScheduler::Counts& counts) {
        return counts.waiting == 1 && counts.running == 1;
    }));
    EXPECT_FALSE(named.started.isSet());

    std::vector<std::unique_ptr<TestRequest>> more;
    for (int i = 0; i < 3; ++i) {
        more.push_back(std::make_unique<TestRequest>("more"));
        scheduler.submit(more.back().get(), "crowd.ru", WorkKind::kCrypto);
    }
    EXPECT_FALSE(more[0]->wasRefused);
    EXPECT_FALSE(more[1]->wasRefused);
    EXPECT_TRUE(more[2]->wasRefused);
    // Another server's share is its own.
    TestRequest bank("bank");
    EXPECT_TRUE(scheduler.submit(&bank, "bank.ru", WorkKind::kCrypto));

    holder.released.set();
    ASSERT_TRUE(named.done.wait());
    ASSERT_TRUE(bank.done.wait());
    for (auto& request : more) {
        ASSERT_TRUE(request->done.wait());
    }
    EXPECT_FALSE(named.wasRefused);
}

// Many submitters, every kind, prompts here and there: every request ends.
TEST(RequestScheduler, NoRequestIsLeftWithoutAThread) {
    RequestScheduler::Limits limits;
    limits.maxThreads = 6;
    limits.idleThreadLife = std::chrono::milliseconds(1);
    limits.keptThreads = 1;
    limits.waitingPerServer = 100000;
    limits.waitingInAll = 100000;
    RequestScheduler scheduler(limits);
    constexpr int kSubmitters = 4;
    constexpr int kEach = 300;
    std::vector<std::unique_ptr<TestRequest>> requests(kSubmitters * kEach);
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
        submitters.emplace_back([&, s] {
            std::mt19937 random(static_cast<unsigned>(s));
            for (int i = 0; i < kEach; ++i) {
                auto& request = requests[static_cast<size_t>(s * kEach + i)];
                request = std::make_unique<TestRequest>("r");
                const auto kind = static_cast<WorkKind>(random() % 4);
                if (kind == WorkKind::kCrypto && random() % 8 == 0) {
                    request->promptsUntilReleased();
                    request->released.set();
                }
                if (random() % 8 == 0) {
                    request->turnsOutToBe(WorkKind::kCrypto);
                }
                const std::string server = "s" + std::to_string(random() % 5);
                while (!scheduler.submit(request.get(), server, kind)) {
                    request = std::make_unique<TestRequest>("r");
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& submitter : submitters) {
        submitter.join();
    }
    for (auto& request : requests) {
        ASSERT_TRUE(request->done.wait());
        EXPECT_FALSE(request->wasRefused);
    }
}

// Bursts of windows start many threads; once idle they end, and are joined
// at the scheduler's next work, so neither threads nor their mappings pile
// up, while keptThreads stay however long they idle.
TEST(RequestScheduler, IdleThreadsEndAndAreJoinedWhileTheKeptOnesStay) {
    constexpr size_t kBurst = 24;
    constexpr auto kIdleLife = std::chrono::milliseconds(20);
    RequestScheduler::Limits limits;
    limits.keptThreads = 2;
    limits.idleThreadLife = kIdleLife;
    limits.onDesktop = kBurst;
    const auto threads = std::make_shared<WatchedThreads>();
    RequestScheduler scheduler(limits, threads);
    const auto burst = [&] {
        std::vector<std::unique_ptr<TestRequest>> windows;
        for (size_t n = 0; n < kBurst; ++n) {
            windows.push_back(std::make_unique<TestRequest>("window"));
            windows.back()->worksUntilReleased();
            const std::string server = "s" + std::to_string(n) + ".ru";
            ASSERT_TRUE(scheduler.submit(windows.back().get(), server, WorkKind::kWindows));
        }
        for (auto& window : windows) {
            ASSERT_TRUE(window->started.wait());
        }
        EXPECT_EQ(scheduler.counts().threads, kBurst);
        for (auto& window : windows) {
            window->released.set();
            ASSERT_TRUE(window->done.wait());
        }
    };
    const auto nextWork = [&] {
        TestRequest ping("ping");
        ASSERT_TRUE(scheduler.submit(&ping, "bank.ru", WorkKind::kGeneral));
        ASSERT_TRUE(ping.done.wait());
    };
    // The first burst fills the C library's cache of thread stacks.
    burst();
    ASSERT_TRUE(threads->waitEnded(kBurst - limits.keptThreads));
    nextWork();
    [[maybe_unused]] const size_t mappings = processMappings();
    for (size_t round = 2; round <= 4; ++round) {
        SCOPED_TRACE(round);
        burst();
        ASSERT_TRUE(threads->waitEnded(round * (kBurst - limits.keptThreads)));
        nextWork();
        EXPECT_EQ(scheduler.counts().threads, limits.keptThreads);
        // A burst's threads left nothing of their own behind. (ThreadSanitizer
        // maps memory of its own for every thread it has seen.)
#ifndef __SANITIZE_THREAD__
        EXPECT_LE(processMappings(), mappings + 8);
#endif
    }
    const size_t ended = threads->ended();
    EXPECT_FALSE(threads->waitEnded(ended + 1, 10 * kIdleLife)) << "a kept thread ended";
    EXPECT_EQ(scheduler.counts().threads, limits.keptThreads);
}

// A thread that cannot be started costs its request nothing but the wait:
// it runs once a thread can start, and its server, counted as before, has
// its other work served too.
TEST(RequestScheduler, ARequestWhoseThreadCannotStartRunsOnceOneCan) {
    const auto threads = std::make_shared<WatchedThreads>();
    RequestScheduler scheduler(RequestScheduler::Limits{}, threads);
    threads->failNext(1);
    TestRequest signing("signing");
    ASSERT_TRUE(scheduler.submit(&signing, "bank.ru", WorkKind::kCrypto));
    RequestScheduler::Counts counts = scheduler.counts();
    EXPECT_EQ(counts.threads, 0u);
    EXPECT_EQ(counts.running, 0u);
    EXPECT_EQ(counts.waiting, 1u);
    EXPECT_FALSE(signing.started.isSet());

    // A window waits while a crypto request of its server runs: it would
    // wait for ever behind one counted running that never ran.
    TestRequest chooser("chooser");
    ASSERT_TRUE(scheduler.submit(&chooser, "bank.ru", WorkKind::kWindows));
    ASSERT_TRUE(signing.done.wait());
    ASSERT_TRUE(chooser.done.wait());
    EXPECT_FALSE(signing.wasRefused);
    EXPECT_FALSE(chooser.wasRefused);
}

// A host that stops with work of every state: what waits is refused at
// once, what runs is waited for and finished, and a request found to be of
// another kind as the scheduler stops is refused rather than queued.
TEST(RequestScheduler, StoppingRefusesWhatWaitsAndFinishesWhatRuns) {
    auto scheduler = std::make_unique<RequestScheduler>();
    TestRequest running("running");
    running.worksUntilReleased();
    ASSERT_TRUE(scheduler->submit(&running, "a.ru", WorkKind::kCrypto));
    TestRequest named("named");
    named.worksThenTurnsOutToBe(WorkKind::kCrypto);
    ASSERT_TRUE(scheduler->submit(&named, "b.ru", WorkKind::kGeneral));
    ASSERT_TRUE(running.started.wait());
    ASSERT_TRUE(named.started.wait());
    std::vector<std::unique_ptr<TestRequest>> waiting;
    for (const char* server : {"a.ru", "b.ru", "c.ru", "c.ru"}) {
        waiting.push_back(std::make_unique<TestRequest>(server));
        ASSERT_TRUE(scheduler->submit(waiting.back().get(), server, WorkKind::kCrypto));
    }

    auto stopped = std::async(std::launch::async, [&scheduler] { scheduler.reset(); });
    for (auto& request : waiting) {
        ASSERT_TRUE(request->done.wait());
        EXPECT_TRUE(request->wasRefused);
    }
    EXPECT_FALSE(running.done.isSet());
    running.released.set();
    named.released.set();
    ASSERT_EQ(stopped.wait_for(kSafetyNet), std::future_status::ready);
    EXPECT_TRUE(running.done.isSet());
    EXPECT_FALSE(running.wasRefused);
    EXPECT_TRUE(named.done.isSet());
    EXPECT_TRUE(named.wasRefused);
}

// A page's client that leaves gives back what its request held: its place in
// the queue at once, its window (which ends as its cancel, so the server's
// next one follows), and never a request queued again for nobody; work under
// way runs to its end.
TEST(RequestScheduler, ARequestWhoseCallerLeftGivesBackItsPlaceAndItsWindow) {
    RequestScheduler scheduler;
    TestRequest holder("holder");
    holder.worksUntilReleased();
    ASSERT_TRUE(scheduler.submit(&holder, "a.ru", WorkKind::kCrypto));
    ASSERT_TRUE(holder.started.wait());
    TestRequest queued("queued");
    ASSERT_TRUE(scheduler.submit(&queued, "b.ru", WorkKind::kCrypto));
    scheduler.withdraw(&queued);
    ASSERT_TRUE(queued.done.wait());
    EXPECT_TRUE(queued.wasWithdrawn);
    EXPECT_FALSE(queued.started.isSet());
    EXPECT_EQ(scheduler.counts().waiting, 0u);

    // Left while its window stands, and left before it came to one.
    for (const bool leavesFirst : {false, true}) {
        SCOPED_TRACE(leavesFirst);
        TestRequest chooser("chooser");
        chooser.standsUntilCallerGone();
        TestRequest nextTab("next tab");
        ASSERT_TRUE(scheduler.submit(&chooser, "c.ru", WorkKind::kWindows));
        ASSERT_TRUE(chooser.started.wait());
        ASSERT_TRUE(scheduler.submit(&nextTab, "c.ru", WorkKind::kWindows));
        if (leavesFirst) {
            scheduler.withdraw(&chooser);
            chooser.released.set();
        } else {
            chooser.released.set();
            ASSERT_TRUE(chooser.atPrompt.wait());
            scheduler.withdraw(&chooser);
        }
        ASSERT_TRUE(chooser.done.wait());
        EXPECT_TRUE(chooser.sawCallerGone);
        ASSERT_TRUE(nextTab.done.wait());
    }

    TestRequest named("named");
    named.worksThenTurnsOutToBe(WorkKind::kCrypto);
    ASSERT_TRUE(scheduler.submit(&named, "d.ru", WorkKind::kGeneral));
    ASSERT_TRUE(named.started.wait());
    scheduler.withdraw(&named);
    named.released.set();
    ASSERT_TRUE(named.done.wait());
    EXPECT_TRUE(named.wasWithdrawn);
    EXPECT_EQ(scheduler.counts().waiting, 0u);
    holder.released.set();
    ASSERT_TRUE(holder.done.wait());
    EXPECT_FALSE(holder.wasWithdrawn);
}

// One bound on all that waits: when it is full, the server holding most
// gives up its newest request for a server holding less, and a newcomer of
// the server holding most is refused itself.
TEST(RequestScheduler, AllThatWaitsIsBoundedAndTheServerHoldingMostGivesWay) {
    RequestScheduler::Limits limits;
    limits.waitingInAll = 8;
    RequestScheduler scheduler(limits);
    TestRequest holder("holder");
    holder.worksUntilReleased();
    ASSERT_TRUE(scheduler.submit(&holder, "holder.ru", WorkKind::kCrypto));
    ASSERT_TRUE(holder.started.wait());
    std::vector<std::unique_ptr<TestRequest>> crowd;
    for (int i = 0; i < 8; ++i) {
        crowd.push_back(std::make_unique<TestRequest>("crowd"));
        ASSERT_TRUE(scheduler.submit(crowd.back().get(), "crowd.ru", WorkKind::kCrypto));
    }
    TestRequest bank("bank");
    TestRequest shop("shop");
    EXPECT_TRUE(scheduler.submit(&bank, "bank.ru", WorkKind::kCrypto));
    EXPECT_TRUE(scheduler.submit(&shop, "shop.ru", WorkKind::kCrypto));
    EXPECT_TRUE(crowd[7]->wasRefused);
    EXPECT_TRUE(crowd[6]->wasRefused);
    EXPECT_FALSE(crowd[5]->wasRefused);
    TestRequest oneMore("crowd");
    EXPECT_FALSE(scheduler.submit(&oneMore, "crowd.ru", WorkKind::kCrypto));
    EXPECT_TRUE(oneMore.wasRefused);
    holder.released.set();
    ASSERT_TRUE(bank.done.wait());
    ASSERT_TRUE(shop.done.wait());
    EXPECT_FALSE(bank.wasRefused);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(crowd[static_cast<size_t>(i)]->done.wait());
        EXPECT_FALSE(crowd[static_cast<size_t>(i)]->wasRefused);
    }
}

// A window request as the host runs one: its first run leaves a window
// standing (an eventfd the test makes readable as the user's answer), its
// second run finishes it.
class WindowRequest : public ScheduledRequest {
public:
    explicit WindowRequest(std::chrono::milliseconds answerTime = kSafetyNet)
        : answer_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), answerTime_(answerTime) {}

    RunOutcome run() noexcept override {
        if (runs_.fetch_add(1) == 0) {
            RunOutcome outcome;
            outcome.standingWindow = answer_.get();
            outcome.deadline = std::chrono::steady_clock::now() + answerTime_;
            standing.set();
            return outcome;
        }
        if (lastingEnd_ >= 0) {
            RunOutcome outcome;
            outcome.lastingWindow = lastingEnd_;
            return outcome;
        }
        return std::nullopt;
    }
    void finished() noexcept override { done.set(); }
    void refused() noexcept override {
        wasRefused = true;
        done.set();
    }
    void withdrawn() noexcept override { done.set(); }

    void answer() {
        const uint64_t one = 1;
        ASSERT_EQ(::write(answer_.get(), &one, sizeof(one)), 8);
    }
    // Its finishing run leaves a window that stays until end is closed.
    void leavesLasting(int end) { lastingEnd_ = end; }
    int runs() const { return runs_.load(); }

    Event standing;
    Event done;
    std::atomic<bool> wasRefused{false};

private:
    UniqueFd answer_;
    std::chrono::milliseconds answerTime_;
    std::atomic<int> runs_{0};
    int lastingEnd_ = -1;
};

// Standing windows hold no thread, however many servers have one; beyond
// the desktop's bound windows wait, and a server with none standing goes
// before another's next one; a window ends by its answer, its time or its
// client's going.
TEST(RequestScheduler, StandingWindowsHoldNoThreadAndTheDesktopIsBounded) {
    RequestScheduler::Limits limits;
    limits.onDesktop = 4;
    RequestScheduler scheduler(limits);
    std::vector<std::unique_ptr<WindowRequest>> windows;
    for (int i = 0; i < 4; ++i) {
        windows.push_back(std::make_unique<WindowRequest>());
        ASSERT_TRUE(scheduler.submit(windows.back().get(), "s" + std::to_string(i) + ".ru",
                                     WorkKind::kWindows));
        ASSERT_TRUE(windows.back()->standing.wait());
    }
    ASSERT_TRUE(waitForCounts(scheduler, [](const RequestScheduler::Counts& counts) {
        return counts.standingWindows == 4 && counts.running == 0;
    }));
    EXPECT_LE(scheduler.counts().threads, limits.keptThreads + 1);

    // The desktop is full: a crowd's second window and the bank's first wait.
    WindowRequest crowdsNext;
    WindowRequest banks;
    ASSERT_TRUE(scheduler.submit(&crowdsNext, "s0.ru", WorkKind::kWindows));
    ASSERT_TRUE(scheduler.submit(&banks, "bank.ru", WorkKind::kWindows));
    TestRequest info("info");
    ASSERT_TRUE(scheduler.submit(&info, "bank.ru", WorkKind::kGeneral));
    ASSERT_TRUE(info.done.wait());
    EXPECT_EQ(scheduler.counts().waiting, 2u);

    windows[1]->answer();
    ASSERT_TRUE(windows[1]->done.wait());
    ASSERT_TRUE(banks.standing.wait());
    EXPECT_FALSE(crowdsNext.standing.isSet());
    // The crowd's own window ends as its client goes.
    scheduler.withdraw(windows[0].get());
    ASSERT_TRUE(windows[0]->done.wait());
    ASSERT_TRUE(crowdsNext.standing.wait());

    // Unanswered, a window ends with its time.
    WindowRequest unanswered(std::chrono::milliseconds(1));
    windows[2]->answer();
    ASSERT_TRUE(scheduler.submit(&unanswered, "quick.ru", WorkKind::kWindows));
    ASSERT_TRUE(unanswered.done.wait());
    EXPECT_EQ(unanswered.runs(), 2);
    for (WindowRequest* request : {windows[3].get(), &crowdsNext, &banks}) {
        request->answer();
        ASSERT_TRUE(request->done.wait());
    }
}

// A window that outlives its request counts for its server and the desktop
// until its user closes it; a server may keep few of them.
TEST(RequestScheduler, LastingWindowsCountUntilClosed) {
    RequestScheduler::Limits limits;
    limits.lastingPerServer = 1;
    RequestScheduler scheduler(limits);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd userSide(ends[1]);
    WindowRequest certificate;
    certificate.leavesLasting(ends[0]);
    ASSERT_TRUE(scheduler.submit(&certificate, "bank.ru", WorkKind::kWindows));
    certificate.answer();
    ASSERT_TRUE(certificate.done.wait());
    EXPECT_EQ(scheduler.counts().lastingWindows, 1u);

    class AsksForALastingWindow : public TestRequest {
    public:
        using TestRequest::TestRequest;
        RunOutcome run() noexcept override {
            allowed = RequestScheduler::currentObserver()->mayLeaveLastingWindow();
            return TestRequest::run();
        }
        std::atomic<bool> allowed{true};
    };
    AsksForALastingWindow second("second");
    ASSERT_TRUE(scheduler.submit(&second, "bank.ru", WorkKind::kWindows));
    ASSERT_TRUE(second.done.wait());
    EXPECT_FALSE(second.allowed);
    AsksForALastingWindow others("others");
    ASSERT_TRUE(scheduler.submit(&others, "shop.ru", WorkKind::kWindows));
    ASSERT_TRUE(others.done.wait());
    EXPECT_TRUE(others.allowed);

    userSide = UniqueFd();
    ASSERT_TRUE(waitForCounts(scheduler, [](const RequestScheduler::Counts& counts) {
        return counts.lastingWindows == 0;
    }));
}

// A prompt holds its thread: prompts stand within a bound of their own, a
// few wait for a place, the rest are refused; a server's prompt waits for
// its own window, while the server's crypto requests run beside the window.
TEST(RequestScheduler, PromptsWaitForTheirPlaceAndTheirServersWindow) {
    RequestScheduler::Limits limits;
    limits.promptsAtOnce = 2;
    limits.promptsWaiting = 1;
    RequestScheduler scheduler(limits);
    class PromptRequest : public TestRequest {
    public:
        using TestRequest::TestRequest;
        RunOutcome run() noexcept override {
            UserWaitObserver* observer = RequestScheduler::currentObserver();
            observer->waitingForUser(true);
            asked.set();
            placed = observer->awaitPromptPlace();
            answered.set();
            if (placed) {
                released.wait();
                observer->promptEnded();
            }
            observer->waitingForUser(false);
            return std::nullopt;
        }
        Event asked;
        Event answered;
        std::atomic<bool> placed{false};
    };
    std::vector<std::unique_ptr<PromptRequest>> prompts;
    for (int i = 0; i < 4; ++i) {
        prompts.push_back(std::make_unique<PromptRequest>("prompt"));
        ASSERT_TRUE(scheduler.submit(prompts.back().get(), "p" + std::to_string(i) + ".ru",
                                     WorkKind::kCrypto));
        ASSERT_TRUE(prompts.back()->asked.wait());
        // Each has its place, or its turn to wait for one, before the next
        // asks.
        if (i == 2) {
            ASSERT_TRUE(
                testsupport::eventually([&] { return scheduler.counts().promptsWaiting == 1; },
                                        kSafetyNet, std::chrono::milliseconds(1)));
        } else {
            ASSERT_TRUE(prompts.back()->answered.wait());
        }
    }
    EXPECT_TRUE(prompts[0]->placed && prompts[1]->placed);
    EXPECT_FALSE(prompts[2]->answered.isSet()) << "one may wait for a place";
    EXPECT_FALSE(prompts[3]->placed) << "beyond the waiting, a prompt is refused";
    prompts[0]->released.set();
    ASSERT_TRUE(prompts[2]->answered.wait());
    EXPECT_TRUE(prompts[2]->placed);
    for (auto& prompt : prompts) {
        prompt->released.set();
        ASSERT_TRUE(prompt->done.wait());
    }

    WindowRequest chooser;
    ASSERT_TRUE(scheduler.submit(&chooser, "bank.ru", WorkKind::kWindows));
    ASSERT_TRUE(chooser.standing.wait());
    TestRequest list("list");
    ASSERT_TRUE(scheduler.submit(&list, "bank.ru", WorkKind::kCrypto));
    ASSERT_TRUE(list.done.wait());
    PromptRequest signing("signing");
    ASSERT_TRUE(scheduler.submit(&signing, "bank.ru", WorkKind::kCrypto));
    ASSERT_TRUE(signing.asked.wait());
    TestRequest other("other");
    ASSERT_TRUE(scheduler.submit(&other, "shop.ru", WorkKind::kCrypto));
    ASSERT_TRUE(other.done.wait()) << "the lane was let go at the prompt";
    EXPECT_FALSE(signing.answered.isSet());
    chooser.answer();
    ASSERT_TRUE(signing.answered.wait());
    EXPECT_TRUE(signing.placed);
    signing.released.set();
    ASSERT_TRUE(signing.done.wait());
    // The prompt may have its place before the window's request is told it
    // finished; the request must outlive that.
    ASSERT_TRUE(chooser.done.wait());
}

// Stopping with windows standing finishes them: their requests are answered.
TEST(RequestScheduler, StoppingFinishesTheStandingWindows) {
    WindowRequest chooser;
    {
        RequestScheduler scheduler;
        ASSERT_TRUE(scheduler.submit(&chooser, "bank.ru", WorkKind::kWindows));
        ASSERT_TRUE(chooser.standing.wait());
    }
    EXPECT_TRUE(chooser.done.isSet());
    EXPECT_EQ(chooser.runs(), 2);
}

// The crypto lane by the time used: behind 120 servers with long work queued
// (a digest of 8 MiB each, simulated), a server that used little waits for
// the request under way and at most one more, not one of every server.
TEST(RequestScheduler, AServerThatUsedLittleWaitsForTheWorkUnderWayWhateverTheNumberOfServers) {
    constexpr int kServers = 120;
    constexpr int kEach = 3;
    const auto clock = std::make_shared<SimulatedClock>();
    RequestScheduler::Limits limits;
    limits.waitingInAll = kServers * kEach;
    RequestScheduler scheduler(limits, nullptr, clock);
    RunOrder order;
    std::vector<std::unique_ptr<TestRequest>> crowd;
    const auto digest = [&](int server) {
        crowd.push_back(std::make_unique<TestRequest>("crowd", &order));
        // No two servers' work costs alike, as on a real machine.
        crowd.back()->costs(*clock, std::chrono::milliseconds(220) +
                                        std::chrono::microseconds(server * 7 % kServers));
        return crowd.back().get();
    };
    TestRequest* first = digest(0);
    first->worksUntilReleased();
    ASSERT_TRUE(scheduler.submit(first, "crowd0.ru", WorkKind::kCrypto));
    ASSERT_TRUE(first->started.wait());
    for (int round = 0; round < kEach; ++round) {
        for (int server = round == 0 ? 1 : 0; server < kServers; ++server) {
            ASSERT_TRUE(scheduler.submit(digest(server), "crowd" + std::to_string(server) + ".ru",
                                         WorkKind::kCrypto));
        }
    }
    // The bank's digest of a byte comes while the crowd is in its second
    // round, and again in its third.
    TestRequest bank("bank", &order);
    bank.costs(*clock, std::chrono::microseconds(30));
    TestRequest again("bank again", &order);
    again.costs(*clock, std::chrono::microseconds(30));
    std::atomic<size_t> underWay{0};
    const size_t secondRound = kServers + kServers / 3;
    order.whenReaches(secondRound, [&] {
        EXPECT_TRUE(scheduler.submit(&bank, "bank.ru", WorkKind::kCrypto));
        order.whenReaches(secondRound + kServers, [&] {
            underWay = order.names().size();
            EXPECT_TRUE(scheduler.submit(&again, "bank.ru", WorkKind::kCrypto));
        });
    });
    first->released.set();
    for (auto& request : crowd) {
        ASSERT_TRUE(request->done.wait());
    }
    ASSERT_TRUE(bank.done.wait());
    ASSERT_TRUE(again.done.wait());
    EXPECT_LE(order.positionOf("bank"), secondRound - 1 + 2);
    EXPECT_LE(order.positionOf("bank again"), underWay - 1 + 2);
}

// Long work gives the lane up between its slices: behind a digest of
// 256 MiB in 64 slices of 4 MiB, a server that used little waits for one
// slice, and the digest goes on at once while nobody else wants the lane.
TEST(RequestScheduler, BehindLongWorkInSlicesAServerThatUsedLittleWaitsForOneSlice) {
    const auto clock = std::make_shared<SimulatedClock>();
    RequestScheduler scheduler(RequestScheduler::Limits{}, nullptr, clock);
    RunOrder order;
    TestRequest digest("digest", &order);
    digest.costs(*clock, std::chrono::milliseconds(45), 64);
    TestRequest bank("bank", &order);
    bank.costs(*clock, std::chrono::microseconds(30));
    order.whenReaches(11,
                      [&] { EXPECT_TRUE(scheduler.submit(&bank, "bank.ru", WorkKind::kCrypto)); });
    ASSERT_TRUE(scheduler.submit(&digest, "crowd.ru", WorkKind::kCrypto));
    ASSERT_TRUE(digest.done.wait());
    ASSERT_TRUE(bank.done.wait());
    const size_t bankAt = order.positionOf("bank");
    EXPECT_GT(bankAt, order.positionOf("digest slice 10"));
    EXPECT_LT(bankAt, order.positionOf("digest slice 11"));
    EXPECT_EQ(order.names().size(), 65u);
}

// A request back from its prompt waits for the lane's holder to end, and
// then goes before a server that used more: the time at the prompt was not
// charged.
TEST(RequestScheduler, ARequestBackFromAPromptNeverRunsBesideTheLanesHolder) {
    const auto clock = std::make_shared<SimulatedClock>();
    RequestScheduler scheduler(RequestScheduler::Limits{}, nullptr, clock);
    RunOrder order;
    TestRequest prompt("prompt", &order);
    prompt.promptsUntilReleased();
    ASSERT_TRUE(scheduler.submit(&prompt, "bank.ru", WorkKind::kCrypto));
    ASSERT_TRUE(prompt.atPrompt.wait());
    clock->advance(std::chrono::seconds(30));
    TestRequest holder("holder", &order);
    holder.worksUntilReleased().costs(*clock, std::chrono::seconds(1));
    ASSERT_TRUE(scheduler.submit(&holder, "shop.ru", WorkKind::kCrypto));
    ASSERT_TRUE(holder.started.wait());
    prompt.released.set();
    ASSERT_TRUE(waitForCounts(scheduler, [](const RequestScheduler::Counts& counts) {
        return counts.laneWaiters == 1 && counts.atUser == 0;
    }));
    EXPECT_FALSE(prompt.done.isSet());

    // Both servers' next requests wait behind the two under way.
    TestRequest shopNext("shop next", &order);
    TestRequest bankNext("bank next", &order);
    ASSERT_TRUE(scheduler.submit(&shopNext, "shop.ru", WorkKind::kCrypto));
    ASSERT_TRUE(scheduler.submit(&bankNext, "bank.ru", WorkKind::kCrypto));
    holder.released.set();
    // Each is waited for: a request must outlive the scheduler's last call.
    ASSERT_TRUE(holder.done.wait());
    ASSERT_TRUE(prompt.done.wait());
    ASSERT_TRUE(shopNext.done.wait());
    ASSERT_TRUE(bankNext.done.wait());
    EXPECT_EQ(order.names(),
              (std::vector<std::string>{"prompt", "holder", "bank next", "shop next"}));
}

// The ways the lane's hand-over can fail: the thread of the request whose
// turn it is cannot start (the slice's owner goes on, and the other runs
// after it), and the scheduler stops while a request under way waits for
// the lane (it gets it and ends).
TEST(RequestScheduler, TheLaneGoesOnWhenTheNextHasNoThreadOrTheSchedulerStops) {
    const auto threads = std::make_shared<WatchedThreads>();
    const auto clock = std::make_shared<SimulatedClock>();
    {
        RequestScheduler scheduler(RequestScheduler::Limits{}, threads, clock);
        TestRequest digest("digest");
        digest.worksUntilReleased().costs(*clock, std::chrono::milliseconds(45), 4);
        ASSERT_TRUE(scheduler.submit(&digest, "crowd.ru", WorkKind::kCrypto));
        ASSERT_TRUE(digest.started.wait());
        TestRequest bank("bank");
        ASSERT_TRUE(scheduler.submit(&bank, "bank.ru", WorkKind::kCrypto));
        threads->failNext(1);
        digest.released.set();
        ASSERT_TRUE(digest.done.wait());
        ASSERT_TRUE(bank.done.wait());
        EXPECT_FALSE(bank.wasRefused);
    }
    auto scheduler = std::make_unique<RequestScheduler>(RequestScheduler::Limits{}, threads, clock);
    TestRequest prompt("prompt");
    prompt.promptsUntilReleased();
    ASSERT_TRUE(scheduler->submit(&prompt, "bank.ru", WorkKind::kCrypto));
    ASSERT_TRUE(prompt.atPrompt.wait());
    TestRequest holder("holder");
    holder.worksUntilReleased();
    ASSERT_TRUE(scheduler->submit(&holder, "shop.ru", WorkKind::kCrypto));
    ASSERT_TRUE(holder.started.wait());
    prompt.released.set();
    ASSERT_TRUE(waitForCounts(*scheduler, [](const RequestScheduler::Counts& counts) {
        return counts.laneWaiters == 1;
    }));
    auto stopped = std::async(std::launch::async, [&scheduler] { scheduler.reset(); });
    holder.released.set();
    ASSERT_EQ(stopped.wait_for(kSafetyNet), std::future_status::ready);
    EXPECT_TRUE(prompt.done.isSet());
    EXPECT_TRUE(holder.done.isSet());
}

// One bound on the memory of the requests under way: one that would hold
// more waits until enough is given back, one alone runs however much it
// holds, and a small one gets in beside those that hold much.
TEST(RequestScheduler, TheMemoryOfRequestsUnderWayIsBoundedAndSmallOnesGetIn) {
    constexpr size_t kMiB = 1024 * 1024;
    RequestScheduler::Limits limits;
    limits.bytesInFlight = 64 * kMiB;
    RequestScheduler scheduler(limits);
    std::vector<std::unique_ptr<TestRequest>> large;
    for (int n = 0; n < 3; ++n) {
        large.push_back(std::make_unique<TestRequest>("large"));
        large.back()->worksUntilReleased().holds(24 * kMiB);
        ASSERT_TRUE(scheduler.submit(large.back().get(), "s" + std::to_string(n) + ".ru",
                                     WorkKind::kGeneral));
    }
    ASSERT_TRUE(large[0]->started.wait());
    ASSERT_TRUE(large[1]->started.wait());
    TestRequest bank("bank");
    bank.holds(2048);
    ASSERT_TRUE(scheduler.submit(&bank, "bank.ru", WorkKind::kGeneral));
    ASSERT_TRUE(bank.done.wait());
    EXPECT_FALSE(large[2]->started.isSet());
    EXPECT_EQ(scheduler.counts().bytesHeld, 48 * kMiB);
    large[0]->released.set();
    ASSERT_TRUE(large[2]->started.wait());

    TestRequest huge("huge");
    huge.worksUntilReleased().holds(100 * kMiB);
    ASSERT_TRUE(scheduler.submit(&huge, "huge.ru", WorkKind::kFiles));
    large[1]->released.set();
    EXPECT_FALSE(huge.started.isSet());
    large[2]->released.set();
    ASSERT_TRUE(huge.started.wait());
    TestRequest bankAgain("bank again");
    bankAgain.holds(2048);
    ASSERT_TRUE(scheduler.submit(&bankAgain, "bank.ru", WorkKind::kGeneral));
    ASSERT_TRUE(bankAgain.done.wait());
    huge.released.set();
    ASSERT_TRUE(huge.done.wait());
    ASSERT_TRUE(waitForCounts(scheduler, [](const RequestScheduler::Counts& counts) {
        return counts.running == 0 && counts.bytesHeld == 0;
    }));
}

// Memory held before requests run (documents decoded as their bodies come)
// is counted with the requests under way within what large requests share:
// a large request waits beside holds as beside any other, yet runs alone
// when only holds are held, and one given back lets it run.
TEST(RequestScheduler, MemoryHeldBeforeRequestsRunIsCountedAndNeverKeepsThemAllWaiting) {
    constexpr size_t kMiB = 1024 * 1024;
    RequestScheduler::Limits limits;
    limits.bytesInFlight = 64 * kMiB;  // large requests share 56 MiB
    RequestScheduler scheduler(limits);
    std::optional<RequestScheduler::BytesHold> first = scheduler.holdBytes(20 * kMiB);
    ASSERT_TRUE(first);
    EXPECT_FALSE(scheduler.holdBytes(37 * kMiB));
    std::optional<RequestScheduler::BytesHold> second = scheduler.holdBytes(8 * kMiB);
    ASSERT_TRUE(second);
    EXPECT_EQ(scheduler.counts().bytesHeld, 28 * kMiB);

    TestRequest alone("alone");
    alone.worksUntilReleased().holds(40 * kMiB);
    ASSERT_TRUE(scheduler.submit(&alone, "a.ru", WorkKind::kGeneral));
    ASSERT_TRUE(alone.started.wait());
    EXPECT_FALSE(scheduler.holdBytes(1 * kMiB));
    TestRequest beside("beside");
    beside.holds(10 * kMiB);
    ASSERT_TRUE(scheduler.submit(&beside, "b.ru", WorkKind::kGeneral));
    EXPECT_FALSE(beside.started.isSet());
    alone.released.set();
    ASSERT_TRUE(alone.done.wait());
    ASSERT_TRUE(beside.done.wait());

    TestRequest waits("waits");
    waits.worksUntilReleased().holds(20 * kMiB);
    ASSERT_TRUE(scheduler.submit(&waits, "c.ru", WorkKind::kGeneral));
    ASSERT_TRUE(waits.started.wait());
    TestRequest next("next");
    next.holds(10 * kMiB);
    ASSERT_TRUE(scheduler.submit(&next, "d.ru", WorkKind::kGeneral));
    EXPECT_FALSE(next.started.isSet());
    first.reset();
    ASSERT_TRUE(next.done.wait());
    waits.released.set();
    ASSERT_TRUE(waits.done.wait());
    second.reset();
    ASSERT_TRUE(waitForCounts(scheduler, [](const RequestScheduler::Counts& counts) {
        return counts.running == 0 && counts.bytesHeld == 0;
    }));
}

// Sliced work of many servers, each holding much, is started only as far as
// the bound lets it, while a server that holds little still waits for the
// slice under way and at most one more.
TEST(RequestScheduler, SlicedWorkOfManyServersHoldsNoMoreThanTheBound) {
    constexpr size_t kMiB = 1024 * 1024;
    constexpr int kServers = 40;
    const auto clock = std::make_shared<SimulatedClock>();
    RequestScheduler::Limits limits;
    limits.bytesInFlight = 128 * kMiB;
    RequestScheduler scheduler(limits, nullptr, clock);
    RunOrder order;
    std::atomic<size_t> mostHeld{0};
    const auto noteHeld = [&] {
        const size_t held = scheduler.counts().bytesHeld;
        for (size_t most = mostHeld; held > most && !mostHeld.compare_exchange_weak(most, held);) {
        }
    };
    std::vector<std::unique_ptr<TestRequest>> crowd;
    for (int n = 0; n < kServers; ++n) {
        crowd.push_back(std::make_unique<TestRequest>("crowd", &order));
        crowd.back()
            ->costs(*clock, std::chrono::milliseconds(45) + std::chrono::microseconds(n), 2)
            .holds(24 * kMiB, noteHeld);
    }
    crowd[0]->worksUntilReleased();
    ASSERT_TRUE(scheduler.submit(crowd[0].get(), "crowd0.ru", WorkKind::kCrypto));
    ASSERT_TRUE(crowd[0]->started.wait());
    for (int n = 1; n < kServers; ++n) {
        ASSERT_TRUE(scheduler.submit(crowd[static_cast<size_t>(n)].get(),
                                     "crowd" + std::to_string(n) + ".ru", WorkKind::kCrypto));
    }
    TestRequest bank("bank", &order);
    bank.costs(*clock, std::chrono::microseconds(30)).holds(2048);
    constexpr size_t kBankComes = 30;
    order.whenReaches(kBankComes,
                      [&] { EXPECT_TRUE(scheduler.submit(&bank, "bank.ru", WorkKind::kCrypto)); });
    crowd[0]->released.set();
    for (auto& request : crowd) {
        ASSERT_TRUE(request->done.wait());
    }
    ASSERT_TRUE(bank.done.wait());
    EXPECT_LE(mostHeld.load(), limits.bytesInFlight);
    EXPECT_LE(order.positionOf("bank"), kBankComes - 1 + 2);
}

}  // namespace
