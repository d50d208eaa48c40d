// The host's scheduler: requests wait without a thread, take turns between
// servers (on the crypto lane by the time each server held it), wait behind
// their own server's prompt, and always get a thread.
#include "host/dispatcher/request_scheduler.h"

#include <gtest/gtest.h>

#include "host/testing/scheduler_test_support.h"

namespace request_scheduler_test {

namespace {

using namespace schedulertest;  // NOLINT(google-build-using-namespace)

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
    const auto clock = std::make_shared<SimulatedClock>();
    RequestScheduler scheduler(limits, nullptr, clock);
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
    // A place is pushed out only once it is a few seconds old.
    clock->advance(std::chrono::seconds(5));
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

}  // namespace

}  // namespace request_scheduler_test
