/*
 * Drives a policy with crowds while keeping a second account of what it should hold, and compares
 * the two as the play goes on. A request goes from submit to dispatch and then to end, with yields
 * and prompts between; or it is left standing, and after windowEnded a later dispatch admits it
 * again to finish. Its run moves between the maps of runs and of standing windows on the way, and
 * check() recounts from these. The caller moves the time and reads what happened from the public
 * lists.
 */
#pragma once

// The scheduler's policy with what its face would keep beside it (runs,
// standing windows, requests by number), for crowds played on the policy
// alone; after every event the counts are checked against what is held.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/dispatcher/scheduler_policy.h"

namespace policytest {

inline constexpr size_t kMiB = size_t{1024} * 1024;

// A run under way as the face keeps it.
struct PolicyRun {
    size_t request = 0;
    Hold hold;
    // Set when the policy says the run asks for the lane, cleared by the lane's grant; check()
    // holds the number of these against the policy's lane waiters.
    bool waitsForLane = false;
    bool waitsForPlace = false;
    // A grant of a prompt's place came with no place: refused.
    bool refused = false;
};

// The policy with the runs, standing windows and requests a face would keep,
// every request numbered in the order it was submitted.
class World {
public:
    explicit World(SchedulerPolicy::Limits limits) : limits_(limits), policy_(limits) {}

    struct Request {
        std::string server;
        WorkKind kind = WorkKind::kGeneral;
        size_t bytes = 0;
    };

    // Submits; nothing when refused. What was pushed out is told to pushed.
    std::optional<size_t> submit(const std::string& server, WorkKind kind, size_t bytes = 0) {
        // Taken before the push, so the number is the request's index in requests_. A refused
        // request keeps its entry, or later numbers would shift.
        const size_t number = requests_.size();
        requests_.push_back(Request{server, kind, bytes});
        const auto submitted = policy_.submit(address(number), server, kind, bytes, now);
        if (submitted.pushedOut != nullptr) {
            const size_t out = numberOf(submitted.pushedOut);
            pushedOut.push_back(out);
            // One out and one in: with ten waiting, a push-out that lets the newcomer queue leaves
            // ten.
            --waiting_;
        }
        waiting_ += submitted.queued ? 1 : 0;
        check();
        if (!submitted.queued) {
            refused.push_back(number);
            return std::nullopt;
        }
        return number;
    }

    // Admits what may run; each admission is told to admitted, in order.
    void dispatch(size_t threads = 64) {
        // Runs at a prompt or waiting for the lane count against the threads too, as they stay in
        // runs_ until they end or stand.
        while (runs_.size() < threads) {
            auto admission = policy_.admitNext(std::nullopt, now);
            // Taken before the new run is recorded, so a grant here must be for a run already
            // known.
            takeGrants();
            if (!admission) {
                break;
            }
            const size_t number = numberOf(admission->request);
            // A finishing run was counted in finishingQueued_ by windowEnded, not in waiting_, so
            // it comes off that count.
            if (admission->finishing) {
                --finishingQueued_;
                finishing.push_back(number);
            } else {
                --waiting_;
                admitted.push_back(number);
            }
            runs_[admission->hold.holder().run] = PolicyRun{number, std::move(admission->hold)};
            check();
        }
        policy_.giveIdleLane(now);
        takeGrants();
        check();
    }

    // A search, since runs_ is keyed by the policy's run number. Null when the request is not
    // running; the methods below use the result unchecked, so they need a running request. The
    // pointer stays good until that run is erased, whatever else joins the map.
    PolicyRun* runOf(size_t request) {
        for (auto& [number, run] : runs_) {
            if (run.request == request) {
                return &run;
            }
        }
        return nullptr;
    }
    // A copy, so the caller may end or yield runs while going through it.
    std::vector<size_t> running() const {
        std::vector<size_t> requests;
        for (const auto& [number, run] : runs_) {
            requests.push_back(run.request);
        }
        return requests;
    }

    void end(size_t request) {
        PolicyRun* run = runOf(request);
        // The run's number is read before its hold is moved away. The run is erased before grants
        // are taken, so a grant to a run that has ended fails the assertion there.
        const uint64_t number = run->hold.holder().run;
        policy_.runEnded(std::move(run->hold), now);
        runs_.erase(number);
        takeGrants();
        check();
    }
    void stand(size_t request) {
        PolicyRun* run = runOf(request);
        const uint64_t number = run->hold.holder().run;
        standing_[request] = policy_.leaveStanding(address(request), std::move(run->hold), false);
        runs_.erase(number);
        check();
    }
    // The window ends; answered by the user, its server is the user's.
    void windowEnded(size_t request, bool answered) {
        policy_.standingEnded(standing_.at(request));
        standing_.erase(request);
        // The window leaves standing_ but its request still has to finish, so the count at the
        // user stays the same while the standing windows fall by one.
        ++finishingQueued_;
        if (answered) {
            policy_.userActed(requests_[request].server);
        }
        check();
    }
    std::vector<size_t> standing() const {
        std::vector<size_t> requests;
        for (const auto& [request, number] : standing_) {
            requests.push_back(request);
        }
        return requests;
    }

    void yield(size_t request) {
        PolicyRun* run = runOf(request);
        // The flag is set before grants are taken, because the lane may be granted straight back
        // and takeGrants expects the run to be waiting.
        run->waitsForLane = policy_.yieldLane(run->hold, now);
        takeGrants();
        check();
    }
    void atPrompt(size_t request, bool keepsLane = false) {
        PolicyRun* run = runOf(request);
        // A run that keeps the lane skips this step and only asks for a place, telling the policy
        // that it keeps the lane.
        if (!keepsLane) {
            policy_.atPrompt(run->hold, now);
            takeGrants();
        }
        switch (policy_.askPromptPlace(run->hold, keepsLane)) {
            // Nothing to note: placed is told only of places that come later, as grants.
            case SchedulerPolicy::PromptPlace::kGranted:
                break;
            case SchedulerPolicy::PromptPlace::kWaits:
                run->waitsForPlace = true;
                break;
            case SchedulerPolicy::PromptPlace::kRefused:
                run->refused = true;
                break;
        }
        takeGrants();
        check();
    }
    void promptEnded(size_t request) {
        PolicyRun* run = runOf(request);
        // The place is given up, and its grants taken, before the run asks for the lane again.
        policy_.promptEnded(run->hold);
        takeGrants();
        run->waitsForLane = policy_.backFromPrompt(run->hold, now);
        takeGrants();
        check();
    }

    SchedulerPolicy& policy() { return policy_; }
    const Request& request(size_t number) const { return requests_[number]; }
    // A request of exactly smallBytes() is still small.
    bool isLarge(size_t bytes) const { return bytes > limits_.smallBytes(); }

    std::vector<size_t> admitted;
    // Runs that finish a window that stood, to be ended.
    std::vector<size_t> finishing;
    std::vector<size_t> refused;
    std::vector<size_t> pushedOut;
    // Prompt places granted, in order, by request.
    std::vector<size_t> placed;
    // Moved by the caller alone; the calls above hand it to the policy as it stands.
    LaneTime now = 0;

private:
    void takeGrants() {
        for (SchedulerPolicy::Grant& grant : policy_.takeGrants()) {
            const auto run = runs_.find(grant.run);
            // Leaves takeGrants only, so the caller carries on after the failure is recorded.
            ASSERT_NE(run, runs_.end());
            if (grant.part == HoldPart::kLane) {
                EXPECT_TRUE(run->second.waitsForLane);
                run->second.waitsForLane = false;
            } else {
                EXPECT_TRUE(run->second.waitsForPlace);
                run->second.waitsForPlace = false;
                // A grant without a hold ends the wait with a refusal. This is read before the
                // hold is moved into the run's below.
                run->second.refused = !grant.hold;
                if (grant.hold) {
                    placed.push_back(run->second.request);
                }
            }
            run->second.hold.join(std::move(grant.hold));
        }
    }

    // The counts are what the runs and windows hold, and none wrapped.
    void check() {
        const SchedulerPolicy::Counts counts = policy_.counts();
        size_t lane = 0;
        size_t prompts = 0;
        size_t lanePrompts = 0;
        size_t laneWaiters = 0;
        size_t placeWaiters = 0;
        // Sums standing windows, ended ones queued to finish, runs at a prompt and runs of the
        // windows kind. Two standing, one queued and one run at a prompt make four.
        size_t atUser = standing_.size() + finishingQueued_;
        size_t bytes = 0;
        for (const auto& [number, run] : runs_) {
            lane += run.hold.holds(HoldPart::kLane) ? 1 : 0;
            prompts += run.hold.holds(HoldPart::kPromptPlace) ? 1 : 0;
            lanePrompts += run.hold.holds(HoldPart::kLanePrompt) ? 1 : 0;
            laneWaiters += run.waitsForLane ? 1 : 0;
            placeWaiters += run.waitsForPlace ? 1 : 0;
            atUser += run.hold.holds(HoldPart::kAtPrompt) ? 1 : 0;
            atUser += run.hold.holder().kind == WorkKind::kWindows ? 1 : 0;
            // A run's bytes count only while its hold still has them.
            bytes += run.hold.holds(HoldPart::kRunBytes) ? run.hold.holder().bytes : 0;
        }
        EXPECT_LE(lane, 1u);
        EXPECT_EQ(counts.prompts, prompts);
        EXPECT_LE(counts.prompts, limits_.promptsAtOnce);
        EXPECT_EQ(counts.lanePrompts, lanePrompts);
        EXPECT_EQ(counts.laneWaiters, laneWaiters);
        // A bound, not an equality: more runs may be marked as waiting than the policy counts.
        EXPECT_LE(counts.promptsWaiting, placeWaiters);
        EXPECT_LE(counts.promptsWaiting, limits_.promptsWaiting);
        EXPECT_EQ(counts.atUser, atUser);
        EXPECT_EQ(counts.bytesHeld, bytes);
        EXPECT_EQ(counts.standingWindows, standing_.size());
        EXPECT_EQ(counts.waiting, waiting_);
        EXPECT_LE(counts.waiting, limits_.waitingInAll);
        for (const size_t count : {counts.waiting, counts.atUser, counts.prompts,
                                   counts.promptsWaiting, counts.laneWaiters, counts.bytesHeld}) {
            // A size_t taken one below zero becomes its largest value, far above 2^40 where it has
            // 64 bits, so a count that went under shows here.
            EXPECT_LT(count, size_t{1} << 40) << "a count wrapped";
        }
    }

    ScheduledRequest* address(size_t number) {
        // Never dereferenced: the policy only compares and returns it.
        return reinterpret_cast<ScheduledRequest*>(base_ + number);
    }
    // Undoes address(): 4099 is request 3. The base keeps request 0 from being a null pointer.
    size_t numberOf(ScheduledRequest* request) const {
        return static_cast<size_t>(reinterpret_cast<uintptr_t>(request) - base_);
    }

    // Kept beside the policy so that check() can hold its counts to the same limits.
    const SchedulerPolicy::Limits limits_;
    SchedulerPolicy policy_;
    std::map<uint64_t, PolicyRun> runs_;
    std::map<size_t, uint64_t> standing_;
    std::vector<Request> requests_;
    // Requests queued and neither admitted nor pushed out yet.
    size_t waiting_ = 0;
    size_t finishingQueued_ = 0;
    const uintptr_t base_ = 4096;
};

}  // namespace policytest
