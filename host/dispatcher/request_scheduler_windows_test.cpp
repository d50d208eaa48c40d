// The host's scheduler and the desktop: windows stand without a thread and
// within the desktop's bound, windows that outlive their requests count
// until closed, and prompts wait for their places.
#include "host/dispatcher/request_scheduler.h"

#include <gtest/gtest.h>

#include "host/testing/scheduler_test_support.h"

namespace request_scheduler_windows_test {

namespace {

using namespace schedulertest;  // NOLINT(google-build-using-namespace)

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
    // No thread is busy while the windows stand: every thread there is idles.
    ASSERT_TRUE(waitForCounts(scheduler, [](const RequestScheduler::Counts& counts) {
        return counts.standingWindows == 4 && counts.running == 0 && counts.busyThreads == 0;
    }));
    const RequestScheduler::Counts standing = scheduler.counts();
    EXPECT_EQ(standing.idleThreads, standing.threads);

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

// The bodies at windows count from a window's start until it ends, or its
// client leaves: a save that does not fit in what saves share waits its
// turn, holding nothing, and a chooser waits for none; only a save larger
// than all that saves share is refused, with its own answer. What an
// answered window kept is held as memory by its finishing run.
TEST(RequestScheduler, BodiesAtWindowsWaitTheirTurnAndAreGivenBackAsTheirWindowsEnd) {
    constexpr size_t kMiB = size_t{1024} * 1024;
    RequestScheduler::Limits limits;
    // The choosers' reserve of 1 MiB (16 places), 48 MiB that saves share.
    limits.windowBytes = 49 * kMiB;
    RequestScheduler scheduler(limits);
    const auto atWindows = [&](size_t bytes) {
        return waitForCounts(scheduler, [bytes](const RequestScheduler::Counts& counts) {
            return counts.bytesAtWindows == bytes;
        });
    };
    std::vector<std::unique_ptr<WindowRequest>> saves;
    // What the memory account holds while a window's finishing run decodes.
    std::atomic<size_t> heldWhileFinishing{0};
    for (int i = 0; i < 3; ++i) {
        saves.push_back(std::make_unique<WindowRequest>());
        saves.back()->keepsAtWindow(16 * kMiB);
        if (i == 1) {
            saves.back()->onFinish([&] { heldWhileFinishing = scheduler.counts().bytesHeld; });
        }
        ASSERT_TRUE(scheduler.submit(saves.back().get(), "s" + std::to_string(i) + ".ru",
                                     WorkKind::kWindows));
        ASSERT_TRUE(saves.back()->standing.wait());
    }
    ASSERT_TRUE(atWindows(48 * kMiB));

    // A fourth save waits, holding nothing; so does one whose client then
    // leaves. The bank's chooser is shown, and a request that is no window
    // is not held up.
    WindowRequest fourth;
    fourth.keepsAtWindow(16 * kMiB);
    ASSERT_TRUE(scheduler.submit(&fourth, "s3.ru", WorkKind::kWindows));
    WindowRequest leaving;
    leaving.keepsAtWindow(kMiB);
    ASSERT_TRUE(scheduler.submit(&leaving, "s4.ru", WorkKind::kWindows));
    WindowRequest chooser;
    chooser.keepsAtWindow(100);
    ASSERT_TRUE(scheduler.submit(&chooser, "bank.ru", WorkKind::kWindows));
    ASSERT_TRUE(chooser.standing.wait());
    ASSERT_TRUE(atWindows(48 * kMiB + 100));
    TestRequest general("general");
    ASSERT_TRUE(scheduler.submit(&general, "bank.ru", WorkKind::kGeneral));
    ASSERT_TRUE(general.done.wait());
    scheduler.withdraw(&leaving);
    ASSERT_TRUE(leaving.done.wait());
    EXPECT_EQ(fourth.runs(), 0);
    EXPECT_EQ(scheduler.counts().waiting, 1u);

    // Larger than all that saves share: refused as it comes.
    WindowRequest tooLarge;
    tooLarge.keepsAtWindow(48 * kMiB + 1);
    EXPECT_FALSE(scheduler.submit(&tooLarge, "bank.ru", WorkKind::kWindows));
    EXPECT_TRUE(tooLarge.wasRefusedForWindowBytes);
    EXPECT_FALSE(tooLarge.wasRefused);

    // A client that leaves its standing window gives back at once what it
    // kept: the fourth save takes it.
    scheduler.withdraw(saves[0].get());
    ASSERT_TRUE(saves[0]->done.wait());
    ASSERT_TRUE(fourth.standing.wait());
    ASSERT_TRUE(atWindows(48 * kMiB + 100));

    // An answered window's finishing run holds what it kept as memory.
    saves[1]->answer();
    ASSERT_TRUE(saves[1]->done.wait());
    EXPECT_GE(heldWhileFinishing, 16 * kMiB);
    for (WindowRequest* request : {saves[2].get(), &fourth, &chooser}) {
        request->answer();
        ASSERT_TRUE(request->done.wait());
    }
    ASSERT_TRUE(atWindows(0));
    EXPECT_TRUE(waitForCounts(
        scheduler, [](const RequestScheduler::Counts& counts) { return counts.bytesHeld == 0; }));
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
            room = RequestScheduler::currentObserver()->lastingWindowRoom();
            return TestRequest::run();
        }
        std::atomic<LastingRoom> room{LastingRoom::kFree};
    };
    AsksForALastingWindow second("second");
    ASSERT_TRUE(scheduler.submit(&second, "bank.ru", WorkKind::kWindows));
    ASSERT_TRUE(second.done.wait());
    EXPECT_EQ(second.room, LastingRoom::kServerFull);
    AsksForALastingWindow others("others");
    ASSERT_TRUE(scheduler.submit(&others, "shop.ru", WorkKind::kWindows));
    ASSERT_TRUE(others.done.wait());
    EXPECT_EQ(others.room, LastingRoom::kFree);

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
    std::vector<std::unique_ptr<PromptRequest>> prompts;
    for (int i = 0; i < 4; ++i) {
        prompts.push_back(std::make_unique<PromptRequest>("prompt"));
        ASSERT_TRUE(scheduler.submit(prompts.back().get(), "p" + std::to_string(i) + ".ru",
                                     WorkKind::kCrypto));
        ASSERT_TRUE(prompts.back()->asked.wait());
        // Each has its place, or its turn to wait for one, before the next
        // asks.
        if (i == 2) {
            ASSERT_TRUE(waitForCounts(scheduler, [](const RequestScheduler::Counts& counts) {
                return counts.promptsWaiting == 1;
            }));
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

// The prompt of a run that keeps the lane stands at once, beside full prompt
// places and its own server's window: every signature waits for it.
TEST(RequestScheduler, APromptThatKeepsTheLaneNeverWaitsForAPlace) {
    RequestScheduler::Limits limits;
    limits.promptsAtOnce = 1;
    limits.promptsWaiting = 1;
    RequestScheduler scheduler(limits);
    PromptRequest standing("standing");
    PromptRequest waiting("waiting");
    ASSERT_TRUE(scheduler.submit(&standing, "p1.ru", WorkKind::kCrypto));
    ASSERT_TRUE(standing.answered.wait());
    ASSERT_TRUE(scheduler.submit(&waiting, "p2.ru", WorkKind::kCrypto));
    ASSERT_TRUE(waitForCounts(scheduler, [](const RequestScheduler::Counts& counts) {
        return counts.promptsWaiting == 1;
    }));
    WindowRequest chooser;
    ASSERT_TRUE(scheduler.submit(&chooser, "qzm.ru", WorkKind::kWindows));
    ASSERT_TRUE(chooser.standing.wait());
    PromptRequest device("device", true);
    ASSERT_TRUE(scheduler.submit(&device, "qzm.ru", WorkKind::kCrypto));
    ASSERT_TRUE(device.answered.wait());
    EXPECT_TRUE(device.placed);
    EXPECT_EQ(scheduler.counts().lanePrompts, 1u);
    device.released.set();
    ASSERT_TRUE(device.done.wait());
    EXPECT_FALSE(waiting.answered.isSet());
    standing.released.set();
    ASSERT_TRUE(waiting.answered.wait());
    waiting.released.set();
    chooser.answer();
    ASSERT_TRUE(waiting.done.wait());
    ASSERT_TRUE(chooser.done.wait());
    ASSERT_TRUE(standing.done.wait());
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

}  // namespace

}  // namespace request_scheduler_windows_test
