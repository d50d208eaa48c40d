#pragma once

#include <cstdint>
#include <map>
#include <string>

// One kind's order of turns, as start-time fair queueing keeps it: a
// server's next turn starts at the later of its last finish and the kind's
// virtual time, fixed when its turn comes. Of the servers waiting, the turn
// that starts first goes first.
class KindOrder {
public:
    // The kind's virtual time: where the turn given last starts or ends.
    int64_t time() const { return time_; }
    int64_t startOf(const std::string& server) const;
    int64_t finishOf(const std::string& server) const;
    // Where a run under way goes on: its server's finish, or the kind's
    // time for a server it does not know.
    int64_t chargeOf(const std::string& server) const;

    // The server's next turn starts: now, or after its last.
    void startTurn(const std::string& server);
    // A turn that waited behind the kind's time is owed nothing for it: it
    // starts there.
    void startNoEarlierThanTime(const std::string& server);
    // The turn is given: it costs cost, and the kind's time moves on to
    // where it ends.
    void give(const std::string& server, int64_t cost);
    // A turn given back unused: the server's start and finish as they were.
    void restore(const std::string& server, int64_t start, int64_t finish);
    // The server's turn cost used more (a known server only).
    void charge(const std::string& server, int64_t used);
    // The kind's time moves on to at least time.
    void follow(int64_t time);
    void forget(const std::string& server) { servers_.erase(server); }

private:
    struct Turn {
        int64_t start = 0;
        int64_t finish = 0;
    };
    std::map<std::string, Turn> servers_;
    int64_t time_ = 0;
};
