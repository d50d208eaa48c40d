#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/dispatcher/scheduler_hold.h"
#include "host/dispatcher/scheduler_kind_order.h"
#include "host/dispatcher/scheduler_limits.h"
#include "host/dispatcher/scheduler_server_entries.h"
#include "host/dispatcher/scheduler_user_servers.h"
#include "host/dispatcher/work_kind.h"

class ScheduledRequest;

// A request waiting for its turn.
struct WaitingJob {
    ScheduledRequest* request = nullptr;
    std::string server;
    WorkKind kind = WorkKind::kGeneral;
    // When it came, counted with the turns' beginnings.
    uint64_t arrival = 0;
    size_t bytes = 0;
    // What a window request keeps at its window (WindowBytesAccount).
    size_t atWindow = 0;
    // When it took its place, on the policy's clock.
    WorkCosts::Time queuedAt = 0;
};

// The account of waiting places (64 per server, 512 in all): the queues per
// server and kind, each kind's order of turns (its requests' and, for the
// crypto kind, the turns of runs under way that ask for the lane again), the
// turns kept for servers whose last place was pushed out (each holding a
// place until it is asked for or lapses), the room a full account makes and
// the line of servers refused for want of a place. A place is taken when a
// request is submitted and given back when it is admitted, withdrawn, pushed
// out or refused at a stop. Only this account writes the queues and the
// orders.
class WaitingAccount final : public ServerEntries {
public:
    using Time = WorkCosts::Time;
    static constexpr Time kSecond = 1000 * WorkCosts::kMillisecond;
    // A turn kept for a server pushed out lapses unless it asks again
    // within this; a server refused for want of a place keeps its place in
    // line as long.
    static constexpr Time kKeptFor = 3 * kSecond;
    // A place younger than this is never pushed out: a small request is
    // answered within it.
    static constexpr Time kYoungPlace = 5 * kSecond;
    // Push-outs across all servers: this many a second, and at most as many
    // at once.
    static constexpr double kPushOutsPerSecond = 4;
    // Servers in line for a place, at most, and servers refused once
    // remembered: a server is put in line once it asks again after a
    // refusal, so that names asking once never hold the line.
    static constexpr size_t kLineAtMost = 16384;
    static constexpr size_t kRefusedRemembered = 65536;

    WaitingAccount(const SchedulerLimits& limits, const UserServers& users)
        : limits_(limits), users_(users), draws_(limits.placesSeed) {}
    WaitingAccount(const WaitingAccount&) = delete;
    WaitingAccount& operator=(const WaitingAccount&) = delete;

    // Queued, or refused (queued false) when the server has as many
    // waiting as it may, or all that waits is full and no room is made.
    struct Submitted {
        bool queued = false;
        ScheduledRequest* pushedOut = nullptr;
    };
    Submitted submit(ScheduledRequest* request, const std::string& server, WorkKind kind,
                     size_t bytes, size_t atWindow = 0);
    // The policy's clock moved on: kept turns and places in line lapse.
    void advance(Time now);
    // An admission that got no thread waits first again, at its turn.
    void putBack(ScheduledRequest* request, const HoldFor& holder);
    // Its caller has gone: true when it was waiting here.
    bool withdraw(ScheduledRequest* request);

    // The first waiting request of the server at turns(kind)[turn] leaves
    // its place, its turn given: with when its turn began, which a run put
    // back gets again.
    struct Admitted {
        WaitingJob job;
        uint64_t begun = 0;
    };
    Admitted admitFirst(WorkKind kind, size_t turn);

    // The crypto turns of runs under way: a run asks for the lane again
    // (having taken its last turn at ranAt), is given it, or no longer
    // waits for it.
    void runAsks(const std::string& server, uint64_t ranAt, size_t bytes);
    void runServed(const std::string& server);
    void runLeft(const std::string& server);
    // The server's crypto run ended: its next crypto request's turn takes
    // its place now, behind those that waited while it ran.
    void cryptoRunEnded(const std::string& server);

    // Every waiting request leaves, to be refused.
    std::vector<ScheduledRequest*> stop();

    // Servers with requests of kind waiting, in the order they came.
    const std::deque<std::string>& turns(WorkKind kind) const { return turns_[kindIndex(kind)]; }
    const WaitingJob& first(const std::string& server, WorkKind kind) const;
    bool hasWaiting(const std::string& server, WorkKind kind) const;
    size_t waiting() const { return inAll_; }
    // Places held by turns kept for servers pushed out.
    size_t kept() const { return kept_; }
    // What a turn of a request of kind and bytes costs in time.
    Time costOf(WorkKind kind, size_t bytes) const;
    const KindOrder& order(WorkKind kind) const { return orders_[kindIndex(kind)]; }

    bool idle(const std::string& server) const override;
    uint64_t owedSince(const std::string& server) const override;
    void forget(const std::string& server) override;

private:
    struct Queues {
        std::deque<WaitingJob> waiting[kWorkKinds];
        size_t count = 0;
        // Since when a turn of each kind is kept for it (0: none).
        Time keptAt[kWorkKinds] = {};
        size_t kept = 0;
    };
    struct Kept {
        Time at = 0;
        std::string server;
        WorkKind kind = WorkKind::kGeneral;
    };
    struct InLine {
        std::string server;
        Time asked = 0;
    };
    struct Refused {
        std::list<InLine>::iterator entry;
        // In line (asked again since refused), or refused once.
        bool inLine = false;
    };

    bool churns() const;
    bool keepsTurns() const;
    std::optional<WaitingJob> makeRoomFor(const std::string& server);
    bool mayPushOut(const std::string& server, const WaitingJob& newest) const;
    void keepTurn(Queues& queues, const std::string& server, WorkKind kind);
    bool takeKept(Queues& queues, const std::string& server, WorkKind kind);
    // Whether the server may take one of places free: fewer than that
    // many in line before it (lapsed ones leave as they are passed).
    bool mayTakeFree(const std::string& server, size_t places);
    void putInLine(const std::string& server);
    void leaveLine(const std::string& server);
    void enqueue(WaitingJob job, bool first);
    void dropIfEmpty(const std::string& server);
    WaitingJob remove(Queues& queues, const std::string& server, WorkKind kind, size_t position,
                      bool pushedOut = false);

    const SchedulerLimits limits_;
    const UserServers& users_;
    std::map<std::string, Queues> servers_;
    KindOrder& ownOrder(WorkKind kind) { return orders_[kindIndex(kind)]; }

    std::deque<std::string> turns_[kWorkKinds];
    uint64_t turnsBegun_ = 0;
    Time now_ = 0;
    KindOrder orders_[kWorkKinds] = {
        KindOrder(turnsBegun_, now_, limits_.costs), KindOrder(turnsBegun_, now_, limits_.costs),
        KindOrder(turnsBegun_, now_, limits_.costs), KindOrder(turnsBegun_, now_, limits_.costs)};
    size_t inAll_ = 0;
    size_t kept_ = 0;
    // The turns kept, in the order they were; an entry whose turn was asked
    // for or forgotten meanwhile is passed over.
    std::deque<Kept> keptSince_;
    std::list<InLine> line_;
    std::list<InLine> refusedOnce_;
    std::unordered_map<std::string, Refused> refused_;
    // Push-outs that may be made now, and when they were last counted.
    double pushOuts_ = kPushOutsPerSecond;
    Time pushOutsAt_ = 0;
    std::mt19937_64 draws_;
};
