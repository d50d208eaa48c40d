// The scheduler's policy under a crowd: many servers submit work of every
// kind while runs end, prompt, slice and leave windows standing in a random
// (seeded) order, as the face would play it. No bound is ever passed, the
// lane has one holder at most, what waits while nothing is under way or
// held is admitted at once, and once all is done nothing is held. The
// wider crowd also withdraws requests, lets prompts wait to be granted,
// keeps lasting windows, holds bytes before runs and stops: every account
// is at zero after.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/dispatcher/scheduler_policy.h"

namespace scheduler_policy_crowd_test {

namespace {

// A run under way as the face keeps it: blocked while it waits for the lane.
struct CrowdRun {
    Hold hold;
    bool waitsForLane = false;
    bool waitsForPlace = false;
};

class Crowd {
public:
    // wider: the crowd also plays the roads whose counts are given back
    // apart from a run's end (see the file's head).
    explicit Crowd(SchedulerPolicy::Limits limits, bool wider = false)
        : limits_(limits), policy_(limits), wider_(wider) {}

    void step() {
        switch (random_() % (wider_ ? 10 : 6)) {
            case 0:
            case 1:
                submit();
                break;
            case 2:
                endOne();
                break;
            case 3:
                promptOrBack();
                break;
            case 4:
                yieldOne();
                break;
            case 5:
                answerOne();
                break;
            case 6:
                withdrawOne();
                break;
            case 7:
                lastingOne();
                break;
            case 8:
                bytesOne();
                break;
            case 9:
                promptOrBack();
                break;
        }
        dispatch();
        check();
    }

    // Stops: what waits is refused, the runs that wait go on without what
    // they waited for; then every run ends, the windows left are finished,
    // the lasting windows close and the bytes held are given back.
    void stopAndEnd() {
        refusedAtStop_ = policy_.stop().size();
        takeGrants();
        check();
        for (int round = 0; round < 100000 && !runs_.empty(); ++round) {
            answerOne();
            endOne();
            check();
        }
        policy_.takeUnfinished();
        finishingPutBack_.clear();
        standing_.clear();
        lasting_.clear();
        heldBytes_.clear();
        check();
    }

    // Ends all: answers every window, lets every run end.
    void drain() {
        // A window answered waits for its finishing run, which may have been
        // put back for want of a thread: it is at the user until it ran.
        for (int round = 0;
             round < 100000 && (!runs_.empty() || !standing_.empty() ||
                                policy_.counts().waiting > 0 || policy_.counts().atUser > 0);
             ++round) {
            answerOne();
            endOne();
            dispatch();
            check();
        }
    }

    SchedulerPolicy::Counts counts() const { return policy_.counts(); }
    size_t admitted() const { return admitted_; }
    // How often each of the wider crowd's roads was taken.
    struct Roads {
        size_t withdrawn = 0;
        size_t promptsWaited = 0;
        size_t promptsGranted = 0;
        size_t lastingKept = 0;
        size_t bytesHeld = 0;
        size_t refusedAtStop = 0;
    };
    Roads roads() const {
        return Roads{withdrawn_,   promptsWaited_, promptsGranted_,
                     lastingKept_, bytesKept_,     refusedAtStop_};
    }

private:
    static constexpr size_t kThreads = 8;

    void submit() {
        const std::string server = "s" + std::to_string(random_() % 12) + ".ru";
        const auto kind = static_cast<WorkKind>(random_() % kWorkKinds);
        const size_t bytes = random_() % 4 == 0 ? size_t{300} * 1024 * 1024 : 1024;
        // A window's body at its window: a chooser's, or a save's, one beyond
        // half of what saves share, one beyond all of it.
        constexpr size_t kMiB = size_t{1024} * 1024;
        constexpr size_t kAtWindow[] = {100,        64 * 1024,  300 * kMiB,
                                        520 * kMiB, 900 * kMiB, 1300 * kMiB};
        const size_t atWindow = kAtWindow[random_() % std::size(kAtWindow)];
        (void)policy_.submit(request(), server, kind, bytes, ++now_, atWindow);
    }

    void dispatch() {
        bool putBack = false;
        while (runs_.size() < kThreads) {
            auto admission = policy_.admitNext(std::nullopt, ++now_);
            takeGrants();
            if (!admission) {
                break;
            }
            ++admitted_;
            finishingPutBack_.erase(admission->request);
            const uint64_t number = admission->hold.holder().run;
            runs_[number] = CrowdRun{std::move(admission->hold)};
            if (random_() % 10 == 0) {
                // Its thread could not be started.
                SchedulerPolicy::Admission back{admission->request, std::move(runs_[number].hold),
                                                admission->finishing, admission->callerGone};
                if (back.hold.holds(HoldPart::kFinishBytes)) {
                    // Still on the desktop, it keeps its save's data decoded.
                    finishingPutBack_[back.request] = back.hold.holder().atWindow;
                }
                runs_.erase(number);
                policy_.putBack(std::move(back), ++now_);
                takeGrants();
                putBack = true;
                break;
            }
        }
        policy_.giveIdleLane(++now_);
        takeGrants();
        // With nothing under way and nothing held, whatever waits could run:
        // it was admitted at this event, or it would wait for nothing.
        if (!putBack && runs_.empty() && standing_.empty() && lasting_.empty() &&
            heldBytes_.empty() && policy_.counts().waiting > 0 && !stalled_) {
            stalled_ = true;
            ADD_FAILURE() << policy_.counts().waiting << " requests wait that nothing admits";
        }
    }

    void takeGrants() {
        for (SchedulerPolicy::Grant& grant : policy_.takeGrants()) {
            const auto run = runs_.find(grant.run);
            ASSERT_NE(run, runs_.end());
            if (grant.part == HoldPart::kLane) {
                EXPECT_TRUE(run->second.waitsForLane);
                run->second.waitsForLane = false;
            } else {
                EXPECT_TRUE(run->second.waitsForPlace);
                run->second.waitsForPlace = false;
                promptsGranted_ += grant.hold ? 1 : 0;
            }
            run->second.hold.join(std::move(grant.hold));
        }
    }

    // A run that is not blocked, if any.
    CrowdRun* pick() {
        std::vector<uint64_t> free;
        for (const auto& [number, run] : runs_) {
            if (!run.waitsForLane && !run.waitsForPlace) {
                free.push_back(number);
            }
        }
        return free.empty() ? nullptr : &runs_.at(free[random_() % free.size()]);
    }

    void endOne() {
        CrowdRun* run = pick();
        if (run == nullptr) {
            return;
        }
        const uint64_t number = run->hold.holder().run;
        // A run that finishes an answered window (holding its save's data)
        // leaves no window standing.
        if (run->hold.holder().kind == WorkKind::kWindows && random_() % 2 == 0 &&
            !run->hold.holds(HoldPart::kPromptPlace) && !run->hold.holds(HoldPart::kFinishBytes)) {
            standing_.push_back(policy_.leaveStanding(request(), std::move(run->hold), false));
        } else {
            policy_.runEnded(std::move(run->hold), ++now_);
        }
        runs_.erase(number);
        takeGrants();
    }

    void promptOrBack() {
        CrowdRun* run = pick();
        if (run == nullptr || run->hold.holder().kind != WorkKind::kCrypto) {
            return;
        }
        if (!run->hold.holds(HoldPart::kAtPrompt)) {
            policy_.atPrompt(run->hold, ++now_);
            takeGrants();
            if (policy_.askPromptPlace(run->hold) == SchedulerPolicy::PromptPlace::kWaits) {
                // The wider crowd's prompt waits for its place, most times.
                if (wider_ && random_() % 4 != 0) {
                    run->waitsForPlace = true;
                    ++promptsWaited_;
                } else {
                    policy_.leavePromptWait(run->hold.holder().run);
                }
            }
            return;
        }
        policy_.promptEnded(run->hold);
        takeGrants();
        run->waitsForLane = policy_.backFromPrompt(run->hold, ++now_);
        takeGrants();
    }

    void yieldOne() {
        CrowdRun* run = pick();
        if (run != nullptr) {
            run->waitsForLane = policy_.yieldLane(run->hold, now_ += 1000);
            takeGrants();
        }
    }

    // The caller of one of the latest requests goes, wherever it is.
    void withdrawOne() {
        if (requests_ == 0) {
            return;
        }
        const size_t back = random_() % std::min<size_t>(requests_, 16);
        ScheduledRequest* request = address(requests_ - 1 - back);
        const SchedulerPolicy::Withdrawal what = policy_.withdraw(request).what;
        withdrawn_ += what == SchedulerPolicy::Withdrawal::kLeftItsQueue ? 1 : 0;
        if (what == SchedulerPolicy::Withdrawal::kFinishesAsCancel) {
            // A cancel decodes nothing: what it kept goes back.
            finishingPutBack_.erase(request);
        }
    }

    void lastingOne() {
        const std::string server = "s" + std::to_string(random_() % 12) + ".ru";
        if (Hold lasting;
            random_() % 2 == 0 && policy_.leaveLasting(server, lasting) == LastingRoom::kFree) {
            lasting_.push_back(policy_.keepLasting(server, lasting));
            ++lastingKept_;
        } else if (!lasting_.empty()) {
            lasting_.erase(lasting_.begin() +
                           static_cast<std::ptrdiff_t>(random_() % lasting_.size()));
        }
    }

    void bytesOne() {
        if (random_() % 2 == 0) {
            const size_t bytes = random_() % 3 == 0 ? size_t{200} * 1024 * 1024 : 64 * 1024;
            if (std::optional<Hold> held = policy_.holdBytes(bytes)) {
                heldBytes_.push_back(std::move(*held));
                ++bytesKept_;
            }
        } else if (!heldBytes_.empty()) {
            heldBytes_.erase(heldBytes_.begin() +
                             static_cast<std::ptrdiff_t>(random_() % heldBytes_.size()));
        }
    }

    void answerOne() {
        if (!standing_.empty()) {
            const size_t which = random_() % standing_.size();
            policy_.standingEnded(standing_[which]);
            standing_.erase(standing_.begin() + static_cast<std::ptrdiff_t>(which));
        }
    }

    void check() {
        size_t laneHolders = 0;
        size_t byKind[kWorkKinds] = {0, 0, 0, 0};
        size_t prompts = 0;
        size_t laneWaiters = 0;
        size_t placeWaiters = 0;
        size_t bytes = 0;
        for (const Hold& held : heldBytes_) {
            bytes += held.holder().bytes;
        }
        for (const auto& [request, atWindow] : finishingPutBack_) {
            bytes += atWindow;
        }
        for (const auto& [number, run] : runs_) {
            placeWaiters += run.waitsForPlace ? 1 : 0;
            laneHolders += run.hold.holds(HoldPart::kLane) ? 1 : 0;
            ++byKind[kindIndex(run.hold.holder().kind)];
            prompts += run.hold.holds(HoldPart::kPromptPlace) ? 1 : 0;
            laneWaiters += run.waitsForLane ? 1 : 0;
            bytes += run.hold.holds(HoldPart::kRunBytes) ? run.hold.holder().bytes : 0;
            // A finishing run holds its save's data, decoded.
            bytes += run.hold.holds(HoldPart::kFinishBytes) ? run.hold.holder().atWindow : 0;
        }
        EXPECT_LE(laneHolders, 1u);
        EXPECT_LE(byKind[kindIndex(WorkKind::kGeneral)], limits_.generalAtOnce);
        EXPECT_LE(byKind[kindIndex(WorkKind::kFiles)], limits_.filesAtOnce);
        const SchedulerPolicy::Counts counts = policy_.counts();
        EXPECT_LE(counts.prompts, limits_.promptsAtOnce);
        EXPECT_LE(counts.waiting, limits_.waitingInAll);
        EXPECT_LE(counts.bytesHeld, size_t{1} << 40) << "a count wrapped";
        EXPECT_LE(counts.bytesAtWindows, limits_.windowBytes);
        // What the runs hold is what is counted; standing windows hold no
        // bytes.
        EXPECT_EQ(counts.prompts, prompts);
        EXPECT_EQ(counts.laneWaiters, laneWaiters);
        EXPECT_EQ(counts.bytesHeld, bytes);
        EXPECT_EQ(counts.standingWindows, standing_.size());
        if (wider_) {
            EXPECT_LE(counts.promptsWaiting, placeWaiters);
            EXPECT_EQ(counts.lastingWindows, lasting_.size());
            EXPECT_LE(counts.lastingWindows, limits_.onDesktop / 2);
            EXPECT_EQ(counts.laneHolders, laneHolders);
            EXPECT_EQ(counts.running,
                      byKind[kindIndex(WorkKind::kGeneral)] + byKind[kindIndex(WorkKind::kFiles)]);
        }
    }

    ScheduledRequest* request() { return address(requests_++); }
    ScheduledRequest* address(size_t number) {
        // Never dereferenced: the policy only compares and returns it.
        return reinterpret_cast<ScheduledRequest*>(&addresses_[number % sizeof(addresses_)]);
    }

    const SchedulerPolicy::Limits limits_;
    SchedulerPolicy policy_;
    const bool wider_;
    std::mt19937 random_{7};
    LaneTime now_ = 0;
    std::map<uint64_t, CrowdRun> runs_;
    std::vector<uint64_t> standing_;
    size_t admitted_ = 0;
    size_t requests_ = 0;
    char addresses_[4096] = {};
    std::vector<Hold> lasting_;
    std::vector<Hold> heldBytes_;
    // Finishing runs put back, by request, with the save's data they hold.
    std::map<const ScheduledRequest*, size_t> finishingPutBack_;
    size_t withdrawn_ = 0;
    size_t promptsWaited_ = 0;
    size_t promptsGranted_ = 0;
    size_t lastingKept_ = 0;
    size_t bytesKept_ = 0;
    size_t refusedAtStop_ = 0;
    // Told once: a stall lasts.
    bool stalled_ = false;
};

TEST(SchedulerPolicy, ACrowdPassesNoBoundAndLeavesNothingHeld) {
    SchedulerPolicy::Limits limits;
    limits.waitingInAll = 40;
    limits.waitingPerServer = 8;
    limits.onDesktop = 4;
    limits.promptsAtOnce = 2;
    limits.promptsWaiting = 1;
    Crowd crowd(limits);
    for (int step = 0; step < 20000; ++step) {
        crowd.step();
    }
    crowd.drain();
    const SchedulerPolicy::Counts counts = crowd.counts();
    EXPECT_EQ(counts.waiting, 0u);
    EXPECT_EQ(counts.atUser, 0u);
    EXPECT_EQ(counts.standingWindows, 0u);
    EXPECT_EQ(counts.prompts, 0u);
    EXPECT_EQ(counts.promptsWaiting, 0u);
    EXPECT_EQ(counts.laneWaiters, 0u);
    EXPECT_EQ(counts.bytesHeld, 0u);
    EXPECT_EQ(counts.bytesAtWindows, 0u);
    EXPECT_GT(crowd.admitted(), 1000u);
}

TEST(SchedulerPolicy, AWiderCrowdThatStopsLeavesEveryAccountAtZero) {
    SchedulerPolicy::Limits limits;
    limits.waitingInAll = 40;
    limits.waitingPerServer = 8;
    limits.onDesktop = 4;
    limits.promptsAtOnce = 2;
    limits.promptsWaiting = 1;
    limits.bytesInFlight = size_t{512} * 1024 * 1024;
    Crowd crowd(limits, true);
    for (int step = 0; step < 20000; ++step) {
        crowd.step();
    }
    crowd.stopAndEnd();
    const SchedulerPolicy::Counts counts = crowd.counts();
    EXPECT_EQ(counts.waiting, 0u);
    EXPECT_EQ(counts.atUser, 0u);
    EXPECT_EQ(counts.standingWindows, 0u);
    EXPECT_EQ(counts.lastingWindows, 0u);
    EXPECT_EQ(counts.prompts, 0u);
    EXPECT_EQ(counts.promptsWaiting, 0u);
    EXPECT_EQ(counts.lanePrompts, 0u);
    EXPECT_EQ(counts.laneWaiters, 0u);
    EXPECT_EQ(counts.bytesHeld, 0u);
    EXPECT_EQ(counts.bytesAtWindows, 0u);
    EXPECT_EQ(counts.running, 0u);
    EXPECT_EQ(counts.laneHolders, 0u);
    // Every road was taken, often.
    const Crowd::Roads roads = crowd.roads();
    EXPECT_GT(crowd.admitted(), 1000u);
    EXPECT_GT(roads.withdrawn, 100u);
    EXPECT_GT(roads.promptsWaited, 10u);
    EXPECT_GT(roads.promptsGranted, 10u);
    EXPECT_GT(roads.lastingKept, 100u);
    EXPECT_GT(roads.bytesHeld, 100u);
    EXPECT_GT(roads.refusedAtStop, 0u);
}

}  // namespace

}  // namespace scheduler_policy_crowd_test
