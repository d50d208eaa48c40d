#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/dispatcher/scheduler_work_costs.h"

// One kind's order of turns: the earliest eligible virtual deadline first.
// Each server present in the kind has had some service (its virtual time,
// what its turns cost in time); the kind's virtual time is the average of
// theirs. A server's turn is eligible while it has had no more than that
// average (its lag, the average less its own, is not negative), and of the
// eligible turns the one whose deadline (its virtual time and what the turn
// costs) is earliest goes first: a one-byte digest's deadline is near, an
// 8 MiB digest's slice far, so a small request waits for no crowd of large
// units, and a server that had its share waits for those that had less.
//
// Whoever comes joins at the average, its lag none: a new name goes neither
// before those waiting with lag nor behind every turn waiting. A server
// served beyond its share stays counted in the average, in debt, until the
// others caught up or it was away for a while: were its debt dropped at
// once, a crowd of new names, each served once and gone, would hold the
// average still, and a server that used the lane would wait behind them
// without end. A server that leaves with lag keeps it while it is briefly
// away, less and less, so neither a crowd's new names nor its queued
// repeats hold anyone for long. A server that asks again in debt owes at
// most one maximal unit: the average counts servers that wait for memory
// or a run place and take no service.
//
// This class alone says what "goes first" means: the policy and its
// accounts compare the places it hands out and nothing else.
class KindOrder {
public:
    // A turn's place in the kind: the eligible first, then the earliest
    // deadline, then the turn begun first.
    struct Place {
        bool notEligible = false;
        int64_t deadline = 0;
        uint64_t begun = 0;
        friend auto operator<=>(const Place&, const Place&) = default;
    };
    using Time = WorkCosts::Time;

    // How long a server away keeps its lag (it fades over this time) or
    // its debt. A turn is given with at most one maximal unit of lag.
    static constexpr Time kLagKept = 2 * 1000 * WorkCosts::kMillisecond;

    // Turns of every kind are numbered by when they began from one count:
    // the memory's order across the kinds. now: the policy's clock.
    KindOrder(uint64_t& begun, const Time& now, const WorkCosts& costs)
        : begun_(&begun), now_(&now), costs_(&costs) {}
    // A moment in the count the turns begin by: a request's arrival.
    uint64_t count() { return ++*begun_; }

    // Where the server's turn stands (its request's, or its run's that asks
    // for the lane again).
    Place placeOf(const std::string& server) const;
    // When its turn began, counted with every kind's turns.
    uint64_t begunOf(const std::string& server) const;
    // Whether forgetting the server changes nothing: no turn of its waits or
    // is kept for it.
    bool owedNothing(const std::string& server) const;
    // When the server's last waiting request was pushed out, its turn kept
    // since, counted with the turns' beginnings (0: none is kept).
    uint64_t keptSince(const std::string& server) const;

    // The server's next turn begins: a request of its costing cost waits. A
    // turn kept for the server when its place was pushed out is its
    // request's again.
    void startTurn(const std::string& server, Time cost);
    // The server's run under way asks for the lane again (between slices, or
    // back from a prompt) for a unit costing cost, having begun its last
    // turn at ranAt.
    void runAsks(const std::string& server, uint64_t ranAt, Time cost);
    // The turn is given (to a request, or to the run under way that waited:
    // run) and charged what it costs. goesOn: the server's next request
    // waits, costing that.
    void give(const std::string& server, bool run = false, Time goesOn = -1);
    // Nothing of the server waits any longer: its requests left, or its
    // run under way no longer waits (runWaits).
    void close(const std::string& server, bool runWaits = false);
    // Its first waiting request left before its turn came: the turn goes on
    // with the next one, costing cost, begun no earlier than that one came.
    void headLeft(const std::string& server, uint64_t arrival, Time cost);
    // Its last waiting request was pushed out to make room: a place pushed
    // out costs its server nothing for a while, so the turn it had is its
    // again when it asks again.
    void pushOut(const std::string& server);
    // The turn kept for it lapsed: it comes back as a newcomer.
    void lapse(const std::string& server);
    // A turn given back unused: the server's turn where it was, what it was
    // charged given back.
    void restore(const std::string& server, uint64_t begun, Time cost);
    void forget(const std::string& server);
    // The clock moved on: debts of servers away long enough are dropped.
    void tidy();

private:
    struct Turn {
        uint64_t begun = 0;
        bool requestWaits = false;
        bool runWaits = false;
        bool pushedOut = false;
        uint64_t keptSince = 0;
        // Counted in the kind's average, with its virtual time.
        bool present = false;
        Time served = 0;
        Time requestCost = 0;
        Time runCost = 0;
        // Its lag when it left, and when it left (or was last served while
        // nothing of its waited).
        Time lag = 0;
        Time away = 0;
        bool waits() const { return requestWaits || runWaits; }
        Time cost() const { return runWaits ? runCost : requestCost; }
    };
    bool arrivalOrder() const;
    long double average() const;
    bool eligible(const Turn& turn) const;
    void join(const std::string& server, Turn& turn);
    void leave(const std::string& server, Turn& turn);
    void remove(const std::string& server, Turn& turn);
    void charge(Turn& turn, Time cost);
    Time keptLag(const Turn& turn) const;

    uint64_t* begun_;
    const Time* now_;
    const WorkCosts* costs_;
    std::map<std::string, Turn> servers_;
    // The servers present: their virtual times' sum, and how many; the
    // average while none is.
    long double sum_ = 0;
    size_t present_ = 0;
    long double idleAverage_ = 0;
    // Those present with nothing waiting: served beyond their share. A
    // server forgotten in debt stays counted as a debt of nobody's, or a
    // crowd's names forgotten would drop their debts with them.
    std::set<std::string> inDebt_;
    struct Debt {
        Time served = 0;
        Time away = 0;
    };
    std::vector<Debt> nobodys_;
    // A debt of nobody's leaves the average.
    void dropDebt(const Debt& debt);
};
