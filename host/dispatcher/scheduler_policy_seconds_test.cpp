// Crowds of free names beside a bank, on the policy alone in simulated time:
// the lane's slices and the jobs take what they cost on the measured machine
// (WorkCosts), and each story checks what the bank waits in seconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/dispatcher/scheduler_policy.h"
#include "host/testing/scheduler_policy_world.h"

namespace scheduler_policy_seconds_test {

namespace {

using policytest::kMiB;
using policytest::PolicyRun;
using policytest::World;

constexpr LaneTime kMs = WorkCosts::kMillisecond;
constexpr LaneTime kSecond = 1000 * kMs;

// The policy with crypto jobs that hash their bytes slice by slice, each
// slice holding the lane for what it costs.
class Lane {
public:
    explicit Lane(World& world) : world_(world), costs_(SchedulerPolicy::Limits{}.costs) {}

    // A digest of work bytes whose body holds bytes; nothing when refused.
    std::optional<size_t> ask(const std::string& server, size_t bytes, size_t work) {
        const std::optional<size_t> job = world_.submit(server, WorkKind::kCrypto, bytes);
        if (job) {
            left_[*job] = work;
        }
        return job;
    }

    // The lane's holder hashes one slice, the clock moving on by its time;
    // it then asks for the lane again, or ends (told to ended). False when
    // nobody holds the lane.
    bool slice(std::vector<size_t>& ended) {
        world_.dispatch();
        for (const size_t run : world_.running()) {
            PolicyRun* holder = world_.runOf(run);
            if (holder == nullptr || !holder->hold.holds(HoldPart::kLane)) {
                continue;
            }
            size_t& left = left_[run];
            world_.now += costs_.laneTurnOf(left);
            left -= std::min(left, costs_.sliceBytes());
            if (left > 0) {
                world_.yield(run);
            } else {
                world_.end(run);
                left_.erase(run);
                ended.push_back(run);
            }
            world_.dispatch();
            return true;
        }
        return false;
    }

    const WorkCosts& costs() const { return costs_; }

private:
    World& world_;
    const WorkCosts costs_;
    std::map<size_t, size_t> left_;
};

struct Digests {
    size_t crowd = 0;
    LaneTime within = 0;
};

// Beside servers looping 8 MiB digests (16 MiB hex bodies, cut in slices),
// the bank with nothing waiting asks for a digest of a byte, then of a
// mebibyte, a few seconds apart: each is answered within a second, and
// within a few of the crowd's slices.
TEST(SchedulerPolicySeconds, TheBanksSmallDigestsBesideACrowdLoopingLargeOnes) {
    for (const Digests& test : {Digests{40, kSecond}, Digests{100, kSecond}}) {
        SCOPED_TRACE(std::to_string(test.crowd) + " crowd servers");
        World world{SchedulerPolicy::Limits{}};
        Lane lane(world);
        for (size_t server = 0; server < test.crowd; ++server) {
            ASSERT_TRUE(lane.ask("c" + std::to_string(server) + ".ru", 16 * kMiB, 8 * kMiB));
        }
        std::optional<size_t> bank;
        LaneTime asked = 0;
        LaneTime nextAsk = 5 * kSecond;
        std::vector<LaneTime> answered;
        while (answered.size() < 10) {
            if (!bank && world.now >= nextAsk) {
                const size_t bytes = answered.size() % 2 == 0 ? 1 : kMiB;
                bank = lane.ask("bank.ru", bytes, bytes);
                ASSERT_TRUE(bank) << "the bank was refused";
                asked = world.now;
            }
            std::vector<size_t> ended;
            ASSERT_TRUE(lane.slice(ended)) << "nobody holds the lane";
            for (const size_t run : ended) {
                const std::string server = world.request(run).server;
                if (server == "bank.ru") {
                    answered.push_back(world.now - asked);
                    bank.reset();
                    nextAsk = world.now + 3 * kSecond;
                } else {
                    ASSERT_TRUE(lane.ask(server, 16 * kMiB, 8 * kMiB)) << server;
                }
            }
        }
        const LaneTime worst = *std::max_element(answered.begin(), answered.end());
        RecordProperty("worst_ms_beside_" + std::to_string(test.crowd),
                       std::to_string(worst / kMs));
        for (size_t ask = 0; ask < answered.size(); ++ask) {
            EXPECT_LE(answered[ask], test.within)
                << "ask " << ask << " answered after " << answered[ask] / kMs << " ms";
        }
        // Its deadline near, each waits for a few of the crowd's slices at
        // most, not for one of each server under way.
        EXPECT_LE(worst, 10 * lane.costs().sliceTime) << worst / kMs << " ms";
    }
}

// A server loops 8 MiB digests while a new name asks for a digest every
// 100 ms: new names without end never keep it from its next slice for
// longer than the bound (a second while a hundred of the crowd's servers
// or fewer have work in the scheduler, five beside any number). Their
// digests of 10 MiB (7 slices each) ask more than the lane hashes, and
// those that wait for memory take no service: were the server's debt to
// the order's average not one slice at most, each run admitted after its
// slice would take its whole job first.
TEST(SchedulerPolicySeconds, NewNamesEveryTenthOfASecondLeaveTheLaneToAServerThatUsedIt) {
    struct Names {
        size_t bytes = 0;
        size_t work = 0;
    };
    for (const Names names : {Names{2 * kMiB, kMiB}, Names{24 * kMiB, 10 * kMiB}}) {
        SCOPED_TRACE(std::to_string(names.work / kMiB) + " MiB digests");
        World world{SchedulerPolicy::Limits{}};
        Lane lane(world);
        ASSERT_TRUE(lane.ask("o.ru", 16 * kMiB, 8 * kMiB));
        const auto oWaits = [&world] {
            for (const size_t run : world.running()) {
                if (world.request(run).server == "o.ru" && world.runOf(run)->waitsForLane) {
                    return true;
                }
            }
            return false;
        };
        LaneTime nextName = 0;
        size_t named = 0;
        // The crowd's servers with work in the scheduler, and the most of
        // them during the wait measured.
        std::set<size_t> crowd;
        size_t beside = 0;
        std::optional<LaneTime> asked;
        // The longest wait beside a hundred of the crowd's servers or fewer,
        // and beside any number.
        LaneTime longestBesideFew = 0;
        LaneTime longest = 0;
        size_t slicesOfO = 0;
        while (world.now < 60 * kSecond) {
            for (; world.now >= nextName; nextName += 100 * kMs) {
                // Refused once the places are full: the crowd's names go on.
                const std::optional<size_t> job =
                    lane.ask("n" + std::to_string(named++) + ".ru", names.bytes, names.work);
                if (job) {
                    crowd.insert(*job);
                }
            }
            beside = std::max(beside, crowd.size());
            std::vector<size_t> ended;
            ASSERT_TRUE(lane.slice(ended));
            for (const size_t run : ended) {
                crowd.erase(run);
                if (world.request(run).server == "o.ru") {
                    ASSERT_TRUE(lane.ask("o.ru", 16 * kMiB, 8 * kMiB));
                }
            }
            // From when its run asks for the lane again to its next slice.
            if (!asked && oWaits()) {
                asked = world.now;
                beside = crowd.size();
            } else if (asked && !oWaits()) {
                const LaneTime waited = world.now - *asked;
                longest = std::max(longest, waited);
                longestBesideFew =
                    beside <= 100 ? std::max(longestBesideFew, waited) : longestBesideFew;
                EXPECT_LE(waited, beside <= 100 ? kSecond : 5 * kSecond)
                    << waited / kMs << " ms beside " << beside << " at " << world.now / kMs
                    << " ms";
                asked.reset();
                ++slicesOfO;
            }
        }
        const std::string digests = std::to_string(names.work / kMiB) + "_MiB";
        RecordProperty("longest_ms_beside_100_" + digests, std::to_string(longestBesideFew / kMs));
        RecordProperty("longest_ms_beside_any_" + digests, std::to_string(longest / kMs));
        EXPECT_GT(slicesOfO, 30u);
    }
}

// A crowd pushes out 4,096 of its own names (its names in line ask again
// every quarter of a second, so that the first of them may push out; the
// lane stands still meanwhile), then all of them ask again at once, and the
// bank asks for a digest of a byte, again each second while refused: the
// turns the crowd was once owed have lapsed, and its names stand in line
// before the bank only for seconds.
TEST(SchedulerPolicySeconds,
     FourThousandNamesPushedOutBeforeTheBankLeaveItsDigestWithinFiveSeconds) {
    World world{SchedulerPolicy::Limits{}};
    Lane lane(world);
    size_t names = 0;
    std::vector<std::string> inLine;
    const auto ask = [&lane, &world, &inLine](const std::string& name) {
        const size_t before = world.refused.size();
        (void)lane.ask(name, kMiB, kMiB);
        if (world.refused.size() > before) {
            inLine.push_back(name);
        }
    };
    while (names < 512) {
        ask("f" + std::to_string(names++) + ".ru");
    }
    while (world.pushedOut.size() < 4096 && world.now < 4000 * kSecond) {
        world.now += 250 * kMs;
        for (int more = 0; more < 8 && inLine.size() < 8; ++more) {
            ask("f" + std::to_string(names++) + ".ru");
        }
        for (const std::string& name : std::exchange(inLine, {})) {
            ask(name);
        }
    }
    ASSERT_GE(world.pushedOut.size(), 4096u);
    RecordProperty("pushed_out_in_s", std::to_string(world.now / kSecond));
    for (size_t out = 0, pushed = world.pushedOut.size(); out < pushed; ++out) {
        const std::string server = world.request(world.pushedOut[out]).server;
        (void)lane.ask(server, kMiB, kMiB);
    }
    const LaneTime asked = world.now;
    std::optional<size_t> bank = lane.ask("bank.ru", 1, 1);
    LaneTime nextAsk = asked + kSecond;
    LaneTime nextTry = asked;
    std::optional<LaneTime> answered;
    while (!answered && world.now < asked + 60 * kSecond) {
        for (; world.now >= nextTry; nextTry += 250 * kMs) {
            for (const std::string& name : std::exchange(inLine, {})) {
                ask(name);
            }
        }
        if (!bank && world.now >= nextAsk) {
            bank = lane.ask("bank.ru", 1, 1);
            nextAsk += kSecond;
        }
        std::vector<size_t> ended;
        if (!lane.slice(ended)) {
            world.now += kMs;
        }
        for (const size_t run : ended) {
            if (bank && run == *bank) {
                answered = world.now - asked;
            }
        }
    }
    ASSERT_TRUE(answered) << "the bank's digest was never answered";
    RecordProperty("answered_ms", std::to_string(*answered / kMs));
    EXPECT_LE(*answered, 5 * kSecond) << *answered / kMs << " ms";
}

// 540 servers keep one small general request each waiting, each asking
// again within 50 ms under a fresh name whenever theirs ran, was pushed out
// or was refused, and 16 of them keep a chooser standing on the screen for
// half a minute. The bank asks for its chooser, again each second while it
// is refused: once placed it is never pushed out before its turn (it waits
// behind the windows on the screen); then for small general requests a few
// seconds apart, each placed within a minute and, once placed, answered
// within the bound.
TEST(SchedulerPolicySeconds, ACrowdChurningThePlacesUnderFreshNamesNeverKeepsTheBankOut) {
    World world{SchedulerPolicy::Limits{}};
    size_t names = 0;
    const auto fresh = [&world, &names](WorkKind kind) {
        return world.submit("r" + std::to_string(names++) + ".ru", kind);
    };
    std::map<size_t, LaneTime> endsAt;
    std::map<size_t, LaneTime> windowEndsAt;
    size_t generalOut = 0;
    size_t windowsOut = 16;
    size_t pushedSeen = 0;
    size_t refusedSeen = 0;
    std::optional<size_t> chooser;
    std::optional<LaneTime> chooserAsked;
    std::optional<LaneTime> chooserPlaced;
    bool chooserShown = false;
    std::optional<size_t> request;
    std::optional<LaneTime> requestAsked;
    std::optional<LaneTime> requestPlaced;
    LaneTime nextBankAsk = 10 * kSecond;
    LaneTime nextRequest = 0;
    std::vector<LaneTime> placedAfter;
    std::vector<LaneTime> answeredAfter;
    for (int server = 0; server < 524; ++server) {
        generalOut += fresh(WorkKind::kGeneral) ? 0 : 1;
    }
    while (world.now < 120 * kSecond) {
        world.now += 10 * kMs;
        for (; windowsOut > 0; --windowsOut) {
            if (!fresh(WorkKind::kWindows)) {
                break;
            }
        }
        if (world.now % (50 * kMs) == 0) {
            for (size_t slot = std::exchange(generalOut, 0); slot > 0; --slot) {
                generalOut += fresh(WorkKind::kGeneral) ? 0 : 1;
            }
        }
        // The bank's chooser, then its requests, asked again each second
        // while refused.
        if (world.now >= nextBankAsk && !chooserShown && !chooser) {
            chooserAsked = chooserAsked.value_or(world.now);
            chooser = world.submit("bank.ru", WorkKind::kWindows);
            chooserPlaced = chooser ? std::optional(world.now) : std::nullopt;
            nextBankAsk = world.now + kSecond;
        }
        if (chooserShown && !request && world.now >= nextRequest) {
            requestAsked = requestAsked.value_or(world.now);
            request = world.submit("bank.ru", WorkKind::kGeneral);
            if (request) {
                placedAfter.push_back(world.now - *requestAsked);
                requestPlaced = world.now;
            }
            nextRequest = world.now + kSecond;
        }
        for (; pushedSeen < world.pushedOut.size(); ++pushedSeen) {
            const size_t out = world.pushedOut[pushedSeen];
            ASSERT_FALSE(chooser && out == *chooser) << "the bank's chooser was pushed out";
            ASSERT_FALSE(request && out == *request) << "the bank's request was pushed out";
            if (world.request(out).kind == WorkKind::kGeneral) {
                ++generalOut;
            } else {
                ++windowsOut;
            }
        }
        for (; refusedSeen < world.refused.size(); ++refusedSeen) {
            const std::string& server = world.request(world.refused[refusedSeen]).server;
            chooser = server == "bank.ru" && !chooserShown ? std::nullopt : chooser;
            request = server == "bank.ru" && chooserShown ? std::nullopt : request;
        }
        world.dispatch();
        for (const size_t run : std::exchange(world.finishing, {})) {
            world.end(run);
        }
        for (const size_t run : world.running()) {
            if (endsAt.contains(run) || windowEndsAt.contains(run)) {
                continue;
            }
            if (world.request(run).kind == WorkKind::kWindows) {
                const bool bank = chooser && run == *chooser;
                chooserShown = chooserShown || bank;
                world.stand(run);
                windowEndsAt[run] = world.now + (bank ? 2 * kSecond : 30 * kSecond);
            } else {
                endsAt[run] = world.now + 20 * kMs;
            }
        }
        for (auto window = windowEndsAt.begin(); window != windowEndsAt.end();) {
            if (window->second > world.now) {
                ++window;
                continue;
            }
            const bool bank = chooser && window->first == *chooser;
            world.windowEnded(window->first, bank);
            windowsOut += bank ? 0 : 1;
            window = windowEndsAt.erase(window);
        }
        for (auto run = endsAt.begin(); run != endsAt.end();) {
            if (run->second > world.now) {
                ++run;
                continue;
            }
            world.end(run->first);
            if (request && run->first == *request) {
                answeredAfter.push_back(world.now - *requestPlaced);
                request.reset();
                requestAsked.reset();
                nextRequest = world.now + 3 * kSecond;
            } else {
                ++generalOut;
            }
            run = endsAt.erase(run);
        }
    }
    ASSERT_TRUE(chooserPlaced) << "the bank's chooser was never placed";
    EXPECT_TRUE(chooserShown);
    ASSERT_GE(answeredAfter.size(), 5u);
    const LaneTime placed = std::max(*chooserPlaced - *chooserAsked,
                                     *std::max_element(placedAfter.begin(), placedAfter.end()));
    const LaneTime answered = *std::max_element(answeredAfter.begin(), answeredAfter.end());
    RecordProperty("placed_within_ms", std::to_string(placed / kMs));
    RecordProperty("answered_within_ms", std::to_string(answered / kMs));
    RecordProperty("pushed_out", std::to_string(world.pushedOut.size()));
    EXPECT_LE(placed, 60 * kSecond) << placed / kMs << " ms";
    EXPECT_LE(answered, 5 * kSecond) << answered / kMs << " ms";
    // Push-outs came at their bounded pace, a few a second in all.
    EXPECT_LE(world.pushedOut.size(), 4u * 121u);
}

}  // namespace

}  // namespace scheduler_policy_seconds_test
