#pragma once

#include <cstdint>
#include <map>
#include <string>

// One kind's order of turns. A server's next turn starts at the later of its
// last finish, the kind's time and the start of the turn begun last, fixed
// when its turn comes; of the turns that start alike, the one that began
// first goes first. So whoever comes (a new
// name, or one back from the idle) starts behind every turn already waiting,
// however fast new names come, and a turn waits for at most one turn of
// each server that waited when it began: a server served goes on behind
// those that waited meanwhile.
class KindOrder {
public:
    // Turns begun in every kind share one count: it orders the kinds' turns
    // against one another too.
    explicit KindOrder(uint64_t& begun) : begun_(&begun) {}
    // A moment in the count the turns begin by: a request's arrival.
    uint64_t now() { return ++*begun_; }

    // The kind's time: the latest finish of any turn given (charged as it
    // goes, on the lane), so a server that stayed idle starts where a
    // forgotten one would.
    int64_t time() const { return time_; }
    int64_t startOf(const std::string& server) const;
    int64_t finishOf(const std::string& server) const;
    // When the server's waiting turn began, against every kind's turns.
    uint64_t begunOf(const std::string& server) const;
    // Where a turn that begins now starts at the earliest.
    int64_t floor() const;
    // Whether forgetting the server changes nothing: no turn of its waits or
    // is kept for it.
    bool owedNothing(const std::string& server) const;
    // When the server's last waiting request was pushed out, its turn kept
    // since, counted with the turns begun (0: none is kept).
    uint64_t keptSince(const std::string& server) const;

    // The server's next turn begins: a request of its waits, or its run
    // under way waits to go on (runWaits).
    void startTurn(const std::string& server, bool runWaits = false);
    // A turn that waited behind the kind's time is owed nothing for it: it
    // starts there.
    void startNoEarlierThanTime(const std::string& server);
    // The turn is given (to a request, or to the run under way that waited:
    // run): it costs cost, and the kind's time moves on to where it ends.
    void give(const std::string& server, int64_t cost, bool run = false);
    // Nothing of the server waits any longer: its requests left, or its
    // run under way no longer waits (runWaits).
    void close(const std::string& server, bool runWaits = false);
    // Its first waiting request left before its turn came: the turn goes on
    // with the next one, no earlier than that one came (arrival, counted
    // with the turns begun) and where a turn began then would start.
    void headLeft(const std::string& server, uint64_t arrival, int64_t floorAtArrival);
    // Its last waiting request was pushed out to make room: a place pushed
    // out costs its server nothing, so the turn it had is its again when it
    // asks again.
    void pushOut(const std::string& server);
    // A turn given back unused: the server's turn as it was.
    struct Saved {
        int64_t start = 0;
        int64_t finish = 0;
        uint64_t begun = 0;
    };
    Saved save(const std::string& server) const;
    void restore(const std::string& server, const Saved& saved);
    // The server's turn cost used more (a known server only); the kind's
    // time follows.
    void charge(const std::string& server, int64_t used);
    void forget(const std::string& server) { servers_.erase(server); }

private:
    struct Turn {
        int64_t start = 0;
        int64_t finish = 0;
        uint64_t begun = 0;
        bool requestWaits = false;
        bool runWaits = false;
        bool pushedOut = false;
        uint64_t keptSince = 0;
        bool waits() const { return requestWaits || runWaits; }
    };
    uint64_t* begun_;
    std::map<std::string, Turn> servers_;
    int64_t time_ = 0;
    // The start of the turn begun last: starts never go back, so a turn
    // begun later never starts before one begun earlier.
    int64_t latestStart_ = 0;
};
