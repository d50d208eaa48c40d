/*
 * Reads a story's lines as words, turns them into calls on a SchedulerPolicy, and compares the
 * text each call comes to with the text the table expects. play() builds a fresh Driver for its
 * story, so no state passes between stories. Within a story a request is known by its name: an
 * admission is kept under that name, the events that follow act on its hold, and the events that
 * end the run or leave its window standing take it out again. Grants the policy hands out are
 * gathered after each line, joined to their runs' holds and logged until a "grants" line reads
 * them.
 */
#pragma once

// Plays tables of events on the scheduler's policy, as its face would: no
// thread, no clock and no waiting, so every decision and every count is
// checked as it is made.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/dispatcher/scheduler_policy.h"

namespace policytest {

// A word that matches none of the three names is general work, so a misspelt kind raises no
// failure here.
inline WorkKind kindNamed(const std::string& name) {
    if (name == "crypto") {
        return WorkKind::kCrypto;
    }
    if (name == "windows") {
        return WorkKind::kWindows;
    }
    return name == "files" ? WorkKind::kFiles : WorkKind::kGeneral;
}

// Plays events on a policy as the scheduler's face would, and says what each
// came to. Requests are named; the policy never looks into them, so each is
// an address the driver hands out.
class Driver {
public:
    explicit Driver(SchedulerPolicy::Limits limits) : policy_(limits) {}

    // The first two words are split off here and the rest stay in the stream for apply. Grants are
    // gathered after the event, so they are in their holds before the next line plays, and a
    // "grants" line tells those of the lines before it.
    std::string play(const std::string& line) {
        std::istringstream words(line);
        std::string event;
        std::string name;
        words >> event >> name;
        std::string said = apply(event, name, words);
        takeGrants();
        return said;
    }

private:
    std::string apply(const std::string& event, const std::string& name,
                      std::istringstream& words) {
        if (event == "time") {
            // The time is set, not advanced: "time 500" after "time 200" means 500.
            now_ = std::stoll(name);
            return "";
        }
        if (event == "submit") {
            std::string server;
            std::string kind;
            size_t bytes = 0;
            // A window's body, kept at its window.
            size_t atWindow = 0;
            // Trailing numbers may be left out and then stay 0: "submit a s files 100" asks with
            // 100 bytes and none at a window.
            words >> server >> kind >> bytes >> atWindow;
            const auto submitted =
                policy_.submit(request(name), server, kindNamed(kind), bytes, now_, atWindow);
            std::string said = submitted.queued            ? "queued"
                               : submitted.windowBytesFull ? "refused, window bytes"
                                                           : "refused";
            if (submitted.pushedOut != nullptr) {
                said += ", pushed out " + nameOf(submitted.pushedOut);
            }
            return said;
        }
        if (event == "admit") {
            std::optional<WorkKind> preferred;
            if (!name.empty()) {
                preferred = kindNamed(name);
            }
            auto admission = policy_.admitNext(preferred, now_);
            if (!admission) {
                return "none";
            }
            // The name is copied out before the admission is moved into admitted_ below.
            const std::string admitted = nameOf(admission->request);
            std::string said = admitted;
            said += admission->finishing ? " finishing" : "";
            said += admission->callerGone ? " as cancel" : "";
            admitted_[admitted] = std::move(*admission);
            return said;
        }
        if (event == "grants") {
            std::string said;
            // The exchange empties the log, so a grant is told once; two of them read "lane a, no
            // place b".
            for (const std::string& grant : std::exchange(granted_, {})) {
                said += (said.empty() ? "" : ", ") + grant;
            }
            return said;
        }
        if (event == "putback") {
            policy_.putBack(take(name), now_);
            return "";
        }
        if (event == "end") {
            policy_.runEnded(std::move(take(name).hold), now_);
            return "";
        }
        if (event == "stand") {
            SchedulerPolicy::Admission run = take(name);
            // The policy's number for the window is kept under the request's name, since
            // "answered" must hand that number back.
            standing_[name] = policy_.leaveStanding(run.request, std::move(run.hold), false);
            return "";
        }
        if (event == "answered") {
            policy_.standingEnded(standing_.at(name));
            return "";
        }
        if (event == "withdraw") {
            // Each outcome named here returns from apply.
            switch (policy_.withdraw(request(name)).what) {
                case SchedulerPolicy::Withdrawal::kLeftItsQueue:
                    return "left its queue";
                case SchedulerPolicy::Withdrawal::kStandingCallerGone:
                    return "standing, caller gone";
                case SchedulerPolicy::Withdrawal::kFinishesAsCancel:
                    return "finishes as cancel";
                case SchedulerPolicy::Withdrawal::kNotHere:
                    return "not here";
            }
        }
        if (event == "prompt") {
            policy_.atPrompt(hold(name), now_);
            return "";
        }
        if (event == "back") {
            // True means the run now waits for the lane; the lane itself comes later, as a grant.
            return policy_.backFromPrompt(hold(name), now_) ? "asks lane" : "was at none";
        }
        if (event == "yield") {
            return policy_.yieldLane(hold(name), now_) ? "asks lane" : "held none";
        }
        if (event == "idle-lane") {
            policy_.giveIdleLane(now_);
            return "";
        }
        if (event == "leave-lane") {
            policy_.leaveLaneWait(hold(name).holder().run);
            return "";
        }
        if (event == "place") {
            switch (policy_.askPromptPlace(hold(name))) {
                case SchedulerPolicy::PromptPlace::kGranted:
                    return "granted";
                case SchedulerPolicy::PromptPlace::kWaits:
                    return "waits";
                case SchedulerPolicy::PromptPlace::kRefused:
                    return "refused";
            }
        }
        if (event == "lane-place") {
            // The second argument asks for a place for a run that keeps the lane. A wait and a
            // refusal read the same here; "place" tells them apart.
            return policy_.askPromptPlace(hold(name), true) ==
                           SchedulerPolicy::PromptPlace::kGranted
                       ? "granted"
                       : "not granted";
        }
        if (event == "knows") {
            // The name is a server's here, not a request's, as it is for "acted", "lasting" and
            // "close-lasting".
            return policy_.knows(name) ? "known" : "unknown";
        }
        if (event == "acted") {
            policy_.userActed(name);
            return "";
        }
        if (event == "hold-bytes") {
            // The word after the event is a number of bytes here. The hold is kept in heldBytes_,
            // so the bytes stay held across the lines that follow.
            std::optional<Hold> held = policy_.holdBytes(std::stoull(name));
            if (!held) {
                return "none";
            }
            heldBytes_.push_back(std::move(*held));
            return "held";
        }
        if (event == "give-bytes") {
            // Gives up everything "hold-bytes" kept, and calls gaveBack only once those holds are
            // gone.
            heldBytes_.clear();
            policy_.gaveBack();
            return "";
        }
        if (event == "lasting") {
            // A server's window that outlives its request, asked and left
            // standing at once.
            Hold lasting;
            const std::string room = lastingRoom(policy_.leaveLasting(name, lasting));
            // The window is kept only when there is room, so "kept" stands for both steps;
            // otherwise the reason is told and nothing is added to lasting_.
            if (room == "granted") {
                lasting_.push_back(policy_.keepLasting(name, lasting));
                return "kept";
            }
            return room;
        }
        if (event == "ask-lasting") {
            // The run asks for its window's room: counted from now on.
            Hold& run = hold(name);
            return lastingRoom(policy_.leaveLasting(run.holder().server, run));
        }
        if (event == "end-lasting") {
            // The run ends, its window left standing.
            SchedulerPolicy::Admission run = take(name);
            // The window is taken from the run's hold before runEnded, because that call is given
            // the hold itself.
            lasting_.push_back(policy_.keepLasting(run.hold.holder().server, run.hold));
            policy_.runEnded(std::move(run.hold), now_);
            return "";
        }
        if (event == "lasting-count") {
            return std::to_string(policy_.counts().lastingWindows);
        }
        if (event == "close-lasting") {
            // One server's lasting windows, or every one.
            std::erase_if(lasting_, [&name](const Hold& lasting) {
                return name.empty() || lasting.holder().server == name;
            });
            policy_.gaveBack();
            return "";
        }
        if (event == "prompt-ended") {
            policy_.promptEnded(hold(name));
            return "";
        }
        if (event == "stop") {
            std::string said;
            for (ScheduledRequest* refused : policy_.stop()) {
                said += (said.empty() ? "" : ", ") + nameOf(refused);
            }
            return said;
        }
        if (event == "window-bytes") {
            return std::to_string(policy_.counts().bytesAtWindows);
        }
        if (event == "counts") {
            return counts();
        }
        // A mistyped event becomes text that differs from what the step expects, so the failure
        // shows the line and the story plays on.
        return "unknown event " + event;
    }

    static std::string lastingRoom(LastingRoom room) {
        switch (room) {
            case LastingRoom::kServerFull:
                return "own";
            case LastingRoom::kDesktopShareFull:
                return "full";
            case LastingRoom::kFree:
                break;
        }
        return "granted";
    }

    // The text is compared word for word by the tables. "prompts 1+2" is one prompt in its place
    // and two waiting for one. The lane prompt is named only when there is one, so other tables
    // need not mention it.
    std::string counts() const {
        const SchedulerPolicy::Counts counts = policy_.counts();
        std::ostringstream said;
        said << "waiting " << counts.waiting << ", at user " << counts.atUser << ", standing "
             << counts.standingWindows << ", prompts " << counts.prompts << "+"
             << counts.promptsWaiting << ", lane waiters " << counts.laneWaiters << ", bytes "
             << counts.bytesHeld;
        if (counts.lanePrompts != 0) {
            said << ", lane prompt " << counts.lanePrompts;
        }
        return said.str();
    }

    // Gives a name the same address each time. The first name gets number 0 and address 4096, the
    // second 4097. emplace leaves a known name's number alone, and that number is then below
    // names_.size(), so nothing is added twice.
    ScheduledRequest* request(const std::string& name) {
        const auto entry = numbers_.emplace(name, names_.size()).first;
        if (entry->second == names_.size()) {
            names_.push_back(name);
        }
        // Never dereferenced: the policy only compares and returns it.
        return reinterpret_cast<ScheduledRequest*>(kFirstAddress + entry->second);
    }
    // Undoes request(): 4097 less 4096 is 1, the second name. An address never handed out makes
    // at() throw.
    std::string nameOf(ScheduledRequest* request) const {
        return names_.at(static_cast<size_t>(reinterpret_cast<uintptr_t>(request) - kFirstAddress));
    }
    // The entry is erased as well as moved from, because takeGrants reads the run number of each
    // hold left in admitted_. A name that is not running throws.
    SchedulerPolicy::Admission take(const std::string& name) {
        SchedulerPolicy::Admission run = std::move(admitted_.at(name));
        admitted_.erase(name);
        return run;
    }
    Hold& hold(const std::string& name) { return admitted_.at(name).hold; }

    // As the face hands grants over: a lane or place joins its run's hold.
    void takeGrants() {
        // A grant carries the policy's run number, not a name, so the runs are searched for it.
        // One whose run is no longer in admitted_ is logged as "?" and its hold is not joined to
        // anything.
        for (SchedulerPolicy::Grant& grant : policy_.takeGrants()) {
            std::string run = "?";
            for (auto& [name, admission] : admitted_) {
                if (admission.hold.holder().run == grant.run) {
                    run = name;
                }
            }
            const char* what = grant.part == HoldPart::kLane ? "lane" : "place";
            // The hold is tested before it is moved below: an empty one means the wait ended with
            // nothing, told as "no place b".
            granted_.push_back(std::string(grant.hold ? "" : "no ") + what + " " + run);
            if (run != "?") {
                admitted_.at(run).hold.join(std::move(grant.hold));
            }
        }
    }

    // Declared ahead of the containers of holds, so it is destroyed after them.
    SchedulerPolicy policy_;
    LaneTime now_ = 0;
    // Not zero, so the first request's address cannot be mistaken for the null that means nothing
    // was pushed out.
    static constexpr uintptr_t kFirstAddress = 4096;
    // names_ and numbers_ are inverses: a name's number is its index here, so names are never
    // removed.
    std::vector<std::string> names_;
    std::unordered_map<std::string, size_t> numbers_;
    std::map<std::string, SchedulerPolicy::Admission> admitted_;
    std::map<std::string, uint64_t> standing_;
    std::vector<std::string> granted_;
    std::vector<Hold> heldBytes_;
    std::vector<Hold> lasting_;
};

// One line of a table: an event, and what it should come to.
struct Step {
    std::string event;
    std::string says;
};

struct Story {
    std::string name;
    std::vector<Step> steps;
    SchedulerPolicy::Limits limits{};
};

// A step that differs does not stop the story. Later steps play on the state it left, so the first
// failure is the one to read.
inline void play(const Story& story) {
    SCOPED_TRACE(story.name);
    Driver driver(story.limits);
    for (const Step& step : story.steps) {
        EXPECT_EQ(driver.play(step.event), step.says) << step.event;
    }
}

inline SchedulerPolicy::Limits oneOnTheDesktop() {
    SchedulerPolicy::Limits limits;
    limits.onDesktop = 1;
    return limits;
}

// Must match the wording of Driver::counts() exactly; the lane prompt is absent because that part
// is left out at zero.
inline constexpr const char* kNothingHeld =
    "waiting 0, at user 0, standing 0, prompts 0+0, lane waiters 0, bytes 0";

}  // namespace policytest
