// The crypto lane's account by tables of events: one holder at a time, a
// server's runs one at a time and held back by its prompt, the charges that
// order the turns, and the runs that wait for the lane.

#include "host/dispatcher/scheduler_lane_account.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/testing/named_requests.h"

namespace {

class Lane final : private LaneListener {
public:
    Lane() : waiting_(SchedulerLimits{}, users_), lane_(waiting_, *this, grants_) {}

    std::string play(const std::string& line) {
        std::istringstream words(line);
        std::string event;
        std::string name;
        std::string server;
        words >> event >> name >> server;
        std::string said = apply(event, name, server);
        for (HoldGrant& grant : std::exchange(grants_, {})) {
            for (auto& [run, hold] : runs_) {
                if (hold.holder().run == grant.run) {
                    said += std::string(grant.hold ? "lane to " : "no lane ") + run;
                    hold.join(std::move(grant.hold));
                }
            }
        }
        return said;
    }

private:
    std::string apply(const std::string& event, const std::string& name,
                      const std::string& server) {
        if (event == "submit") {
            return waiting_.submit(request(name), server, WorkKind::kCrypto, 0).queued ? "queued"
                                                                                       : "refused";
        }
        if (event == "time") {
            lane_.tick(std::stoll(name));
            return "";
        }
        if (event == "admit") {
            if (!lane_.free()) {
                return "held";
            }
            const auto next = lane_.next(false, [](const WaitingJob&) { return true; });
            if (!next) {
                return "none";
            }
            if (next->waiter) {
                lane_.giveTo(*next->waiter);
                return "";
            }
            const auto admitted = waiting_.admitFirst(WorkKind::kCrypto, next->turn);
            const std::string run = nameOf(admitted.job.request);
            runs_[run] = lane_.take(HoldFor{++numbered_, admitted.job.server, WorkKind::kCrypto, 0,
                                            admitted.job.arrival, admitted.turn.start,
                                            admitted.turn.finish, 0, admitted.turn.begun});
            return run;
        }
        if (event == "prompt") {
            lane_.atPrompt(runs_.at(name));
            return "";
        }
        if (event == "back") {
            return lane_.askAgain(runs_.at(name), HoldPart::kAtPrompt) ? "waits" : "was at none";
        }
        if (event == "yield") {
            return lane_.askAgain(runs_.at(name), HoldPart::kLane) ? "waits" : "held none";
        }
        if (event == "end") {
            runs_.erase(name);
            return "";
        }
        if (event == "charges") {
            const KindOrder& charges = waiting_.order(WorkKind::kCrypto);
            return "start " + std::to_string(charges.startOf(name)) + ", finish " +
                   std::to_string(charges.finishOf(name));
        }
        if (event == "stop") {
            lane_.stop();
            return "";
        }
        if (event == "counts") {
            return std::string(lane_.free() ? "free" : "held") + ", waiters " +
                   std::to_string(lane_.waiters()) + ", at prompt " +
                   std::to_string(lane_.atPrompts()) + ", freed " + std::to_string(freed_);
        }
        return "unknown event " + event;
    }

    void laneFreed() override { ++freed_; }

    ScheduledRequest* request(const std::string& name) { return named_.request(name); }
    std::string nameOf(const ScheduledRequest* request) const { return named_.nameOf(request); }

    UserServers users_;
    HoldGrants grants_;
    WaitingAccount waiting_;
    LaneAccount lane_;
    std::map<std::string, Hold> runs_;
    schedulertest::NamedRequests named_;
    uint64_t numbered_ = 0;
    size_t freed_ = 0;
};

struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> steps;
};

TEST(LaneAccount, TakesAndGivesBackTheLaneByItsRules) {
    const std::vector<Case> cases = {
        {"one run at a time; a server's next waits for its own run, charged its time",
         {{"submit a1 a.ru", "queued"},
          {"submit a2 a.ru", "queued"},
          {"submit b1 b.ru", "queued"},
          {"admit", "a1"},
          {"admit", "held"},
          {"time 100", ""},
          {"end a1", ""},
          {"counts", "free, waiters 0, at prompt 0, freed 1"},
          {"charges a.ru", "start 100, finish 100"},
          {"admit", "b1"},
          {"end b1", ""},
          {"admit", "a2"},
          {"end a2", ""},
          {"counts", "free, waiters 0, at prompt 0, freed 3"}}},
        {"a run at a prompt lets the lane go, its server's others wait until it is back",
         {{"submit a1 a.ru", "queued"},
          {"submit a2 a.ru", "queued"},
          {"submit b1 b.ru", "queued"},
          {"admit", "a1"},
          {"prompt a1", ""},
          {"counts", "free, waiters 0, at prompt 1, freed 1"},
          {"admit", "b1"},
          {"back a1", "waits"},
          {"back a1", "was at none"},
          {"counts", "held, waiters 1, at prompt 0, freed 1"},
          {"end b1", ""},
          {"admit", "lane to a1"},
          {"end a1", ""},
          {"admit", "a2"},
          {"end a2", ""},
          {"counts", "free, waiters 0, at prompt 0, freed 4"}}},
        {"between slices, the run that waited while another ran goes on first, however "
         "long its own slice was",
         {{"submit a1 a.ru", "queued"},
          {"submit b1 b.ru", "queued"},
          {"admit", "a1"},
          {"time 100", ""},
          {"yield a1", "waits"},
          {"yield a1", "held none"},
          {"admit", "b1"},
          {"time 110", ""},
          {"yield b1", "waits"},
          {"admit", "lane to a1"},
          {"end a1", ""},
          {"admit", "lane to b1"},
          {"end b1", ""},
          {"charges a.ru", "start 100, finish 100"},
          {"charges b.ru", "start 110, finish 110"}}},
        {"a stop lets the runs that wait go on without the lane",
         {{"submit a1 a.ru", "queued"},
          {"admit", "a1"},
          {"yield a1", "waits"},
          {"stop", "no lane a1"},
          {"end a1", ""},
          {"counts", "free, waiters 0, at prompt 0, freed 1"}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Lane lane;
        for (const auto& [event, says] : test.steps) {
            EXPECT_EQ(lane.play(event), says) << event;
        }
    }
}

}  // namespace
