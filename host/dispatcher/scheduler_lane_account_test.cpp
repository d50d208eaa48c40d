// The crypto lane's account by tables of events: one holder at a time, a
// server's runs one at a time and held back by its prompt, the turns' places
// in the crypto order, and the runs that wait for the lane.

#include "host/dispatcher/scheduler_lane_account.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/testing/named_requests.h"

namespace {

// Plays event lines against a real LaneAccount and WaitingAccount and answers each in a few words,
// so a case can be a plain table. Runs go by their request's name; the hold kept under that name
// is all a run has of the lane.
class Lane {
public:
    Lane() : waiting_(SchedulerLimits{}, users_), lane_(waiting_) {}

    std::string play(const std::string& line) {
        std::istringstream words(line);
        std::string event;
        std::string name;
        std::string server;
        // Words a line lacks stay empty: admit has neither name nor server, and turn carries its
        // server in name.
        words >> event >> name >> server;
        std::string said = apply(event, name, server);
        // Grants are taken out before they are handed on, so none is delivered twice and none
        // outlives the event. Each joins the hold its run already has, found by run number.
        for (HoldGrant& grant : std::exchange(grants_, {})) {
            for (auto& [run, hold] : runs_) {
                if (hold.holder().run == grant.run) {
                    // The text is made before the join, which moves the grant's hold away.
                    said += std::string(grant.hold ? "lane to " : "no lane ") + run;
                    hold.join(std::move(grant.hold));
                }
            }
        }
        return said;
    }

private:
    // The lane's account counts; what it tells is decided here, as the
    // policy does, and the crypto order is the waiting account's to write.
    std::string apply(const std::string& event, const std::string& name,
                      const std::string& server) {
        if (event == "submit") {
            return waiting_.submit(request(name), server, WorkKind::kCrypto, 0).queued ? "queued"
                                                                                       : "refused";
        }
        if (event == "admit") {
            // Asked here because next() would name a taker even while the lane is held.
            if (!lane_.free()) {
                return "held";
            }
            // Every request fits, so only the lane's own rules and the crypto order decide.
            const auto next = lane_.next(false, [](const WaitingJob&) { return true; });
            if (!next) {
                return "none";
            }
            if (next->waiter) {
                Hold lane = lane_.giveTo(*next->waiter);
                waiting_.runServed(lane.holder().server);
                // The number is read before the hold is moved into the grant. The answer is empty,
                // as play adds who got the lane.
                const uint64_t run = lane.holder().run;
                grants_.push_back(HoldGrant{run, HoldPart::kLane, std::move(lane)});
                return "";
            }
            const auto admitted = waiting_.admitFirst(WorkKind::kCrypto, next->turn);
            const std::string run = nameOf(admitted.job.request);
            // Runs are numbered from 1 in the order admitted. The holder made here is what later
            // events read the server and the turn's beginning from.
            runs_[run] = lane_.take(HoldFor{++numbered_, admitted.job.server, WorkKind::kCrypto, 0,
                                            admitted.job.arrival, 0, admitted.begun});
            return run;
        }
        if (event == "prompt") {
            lane_.atPrompt(runs_.at(name));
            return "";
        }
        if (event == "back" || event == "yield") {
            Hold& run = runs_.at(name);
            // A prompt is left by back and the lane by yield. Only when that part was held is the
            // waiting account told that the run asks, so a repeated event adds no second wait.
            if (!lane_.askAgain(run, event == "back" ? HoldPart::kAtPrompt : HoldPart::kLane)) {
                return event == "back" ? "was at none" : "held none";
            }
            waiting_.runAsks(run.holder().server, run.holder().begun, run.holder().bytes);
            return "waits";
        }
        if (event == "end") {
            // The name is copied out because erasing the run destroys the holder it lives in. The
            // erase also gives back the lane, if held, and the server's crypto run, before the
            // waiting account hears of the end.
            const std::string ended = runs_.at(name).holder().server;
            runs_.erase(name);
            waiting_.cryptoRunEnded(ended);
            return "";
        }
        if (event == "turn") {
            return std::to_string(waiting_.order(WorkKind::kCrypto).begunOf(name));
        }
        if (event == "stop") {
            // Each waiter leaves the crypto order and is granted an empty hold, which play reports
            // as no lane. The run itself stays in runs_ until its end event.
            for (const HoldFor& waiter : lane_.stop()) {
                waiting_.runLeft(waiter.server);
                grants_.push_back(HoldGrant{waiter.run, HoldPart::kLane, Hold()});
            }
            return "";
        }
        if (event == "counts") {
            return std::string(lane_.free() ? "free" : "held") + ", waiters " +
                   std::to_string(lane_.waiters()) + ", at prompt " +
                   std::to_string(lane_.atPrompts());
        }
        return "unknown event " + event;
    }

    ScheduledRequest* request(const std::string& name) { return named_.request(name); }
    std::string nameOf(const ScheduledRequest* request) const { return named_.nameOf(request); }

    // The order matters: lane_ keeps a reference to waiting_, so it comes after it, and the holds
    // in runs_ give back to lane_, so they come later still and are destroyed first.
    UserServers users_;
    HoldGrants grants_;
    WaitingAccount waiting_;
    LaneAccount lane_;
    std::map<std::string, Hold> runs_;
    schedulertest::NamedRequests named_;
    uint64_t numbered_ = 0;
};

struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> steps;
};

TEST(LaneAccount, TakesAndGivesBackTheLaneByItsRules) {
    // In the prompt case, a1 at its prompt leaves a.ru with running 1 and atPrompt 1, so a2 is
    // passed over and b1 gets the lane. Once a1 is back, atPrompt is 0 but running is still 1, so
    // the next admit goes to a1 and a2 waits for its end. In the slices case, a.ru asks again at 5
    // and b.ru at 6, and a1 has the lane back first.
    const std::vector<Case> cases = {
        {"one run at a time; a server's next waits for its own run, then goes behind those "
         "that waited meanwhile",
         {{"submit a1 a.ru", "queued"},
          {"submit a2 a.ru", "queued"},
          {"submit b1 b.ru", "queued"},
          {"admit", "a1"},
          {"admit", "held"},
          {"end a1", ""},
          {"counts", "free, waiters 0, at prompt 0"},
          {"turn b.ru", "5"},
          {"turn a.ru", "7"},
          {"admit", "b1"},
          {"end b1", ""},
          {"admit", "a2"},
          {"end a2", ""},
          {"counts", "free, waiters 0, at prompt 0"}}},
        {"a run at a prompt lets the lane go, its server's others wait until it is back",
         {{"submit a1 a.ru", "queued"},
          {"submit a2 a.ru", "queued"},
          {"submit b1 b.ru", "queued"},
          {"admit", "a1"},
          {"prompt a1", ""},
          {"counts", "free, waiters 0, at prompt 1"},
          {"admit", "b1"},
          {"back a1", "waits"},
          {"back a1", "was at none"},
          {"counts", "held, waiters 1, at prompt 0"},
          {"end b1", ""},
          {"admit", "lane to a1"},
          {"end a1", ""},
          {"admit", "a2"},
          {"end a2", ""},
          {"counts", "free, waiters 0, at prompt 0"}}},
        {"between slices, a run asks again behind the turns that waited while it ran",
         {{"submit a1 a.ru", "queued"},
          {"submit b1 b.ru", "queued"},
          {"admit", "a1"},
          {"yield a1", "waits"},
          {"yield a1", "held none"},
          {"turn a.ru", "5"},
          {"admit", "b1"},
          {"yield b1", "waits"},
          {"turn b.ru", "6"},
          {"admit", "lane to a1"},
          {"end a1", ""},
          {"admit", "lane to b1"},
          {"end b1", ""}}},
        {"a stop lets the runs that wait go on without the lane",
         {{"submit a1 a.ru", "queued"},
          {"admit", "a1"},
          {"yield a1", "waits"},
          {"stop", "no lane a1"},
          {"end a1", ""},
          {"counts", "free, waiters 0, at prompt 0"}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh Lane for each case starts the counts anew, which the turn numbers rely on. Steps
        // build on those before them, so after one mismatch the later ones may fail as well.
        Lane lane;
        for (const auto& [event, says] : test.steps) {
            EXPECT_EQ(lane.play(event), says) << event;
        }
    }
}

}  // namespace
