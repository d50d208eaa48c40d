#pragma once

#include <cstdint>
#include <map>
#include <string>

// One kind's order of turns: arrival order. A server's turn takes its place
// when its request comes (or its run under way asks for the lane again, or
// its last turn was given and another request of its waits), counted with
// the turns of every kind; the turn whose place is earliest goes first. So
// whoever comes (a new name, or one back from the idle) goes behind every
// turn already waiting, however fast new names come, and a turn waits for at
// most one turn of each server that waited when it took its place: a server
// served goes on behind those that waited meanwhile.
//
// This class alone says what "goes first" means: the policy and its
// accounts compare the places it hands out and nothing else.
class KindOrder {
public:
    // A turn's place in the order, against every kind's turns.
    using Place = uint64_t;

    // Turns of every kind take their places from one count: it orders the
    // kinds' turns against one another too.
    explicit KindOrder(Place& taken) : taken_(&taken) {}
    // A moment in the count the turns take their places by: a request's
    // arrival.
    Place now() { return ++*taken_; }

    // Where the server's turn stands (its request's, or its run's that asks
    // for the lane again).
    Place placeOf(const std::string& server) const;
    // Whether forgetting the server changes nothing: no turn of its waits or
    // is kept for it.
    bool owedNothing(const std::string& server) const;
    // When the server's last waiting request was pushed out, its turn kept
    // since, counted with the turns' places (0: none is kept).
    Place keptSince(const std::string& server) const;

    // The server's next turn takes its place: a request of its waits. A turn
    // kept for the server when its place was pushed out is its request's
    // again.
    void startTurn(const std::string& server);
    // The server's run under way asks for the lane again (between slices, or
    // back from a prompt), having taken its last turn at ranAt.
    void runAsks(const std::string& server, Place ranAt);
    // The turn is given (to a request, or to the run under way that waited:
    // run).
    void give(const std::string& server, bool run = false);
    // Nothing of the server waits any longer: its requests left, or its
    // run under way no longer waits (runWaits).
    void close(const std::string& server, bool runWaits = false);
    // Its first waiting request left before its turn came: the turn goes on
    // with the next one, no earlier than that one came.
    void headLeft(const std::string& server, Place arrival);
    // Its last waiting request was pushed out to make room: a place pushed
    // out costs its server nothing, so the turn it had is its again when it
    // asks again.
    void pushOut(const std::string& server);
    // A turn given back unused: the server's turn where it was.
    void restore(const std::string& server, Place place);
    void forget(const std::string& server) { servers_.erase(server); }

private:
    struct Turn {
        Place place = 0;
        bool requestWaits = false;
        bool runWaits = false;
        bool pushedOut = false;
        Place keptSince = 0;
        bool waits() const { return requestWaits || runWaits; }
    };
    Place* taken_;
    std::map<std::string, Turn> servers_;
};
