#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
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
    // When it came, counted with the turns' places.
    KindOrder::Place arrival = 0;
    size_t bytes = 0;
    // What a window request keeps at its window (WindowBytesAccount).
    size_t atWindow = 0;
};

// The account of waiting places (64 per server, 512 in all): the queues per
// server and kind, each kind's order of turns (its requests' and, for the
// crypto kind, the turns of runs under way that ask for the lane again), and
// the room a full account makes. A place is taken when a request is
// submitted and given back when it is admitted, withdrawn, pushed out or
// refused at a stop. Only this account writes the queues and the orders.
class WaitingAccount final : public ServerEntries {
public:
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
    // An admission that got no thread waits first again, at its turn.
    void putBack(ScheduledRequest* request, const HoldFor& holder);
    // Its caller has gone: true when it was waiting here.
    bool withdraw(ScheduledRequest* request);

    // The first waiting request of the server at turns(kind)[turn] leaves
    // its place, its turn given: with its turn's place, which a run put back
    // gets again.
    struct Admitted {
        WaitingJob job;
        KindOrder::Place turn = 0;
    };
    Admitted admitFirst(WorkKind kind, size_t turn);

    // The crypto turns of runs under way: a run asks for the lane again
    // (having taken its last turn at ranAt), is given it, or no longer
    // waits for it.
    void runAsks(const std::string& server, KindOrder::Place ranAt);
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
    const KindOrder& order(WorkKind kind) const { return orders_[kindIndex(kind)]; }

    bool idle(const std::string& server) const override;
    uint64_t owedSince(const std::string& server) const override;
    void forget(const std::string& server) override;

private:
    struct Queues {
        std::deque<WaitingJob> waiting[kWorkKinds];
        size_t count = 0;
    };

    std::optional<WaitingJob> makeRoomFor(const std::string& server);
    void enqueue(WaitingJob job, bool first);
    void dropIfEmpty(const std::string& server);
    WaitingJob remove(Queues& queues, const std::string& server, WorkKind kind, size_t position,
                      bool pushedOut = false);

    const SchedulerLimits limits_;
    const UserServers& users_;
    std::map<std::string, Queues> servers_;
    KindOrder& ownOrder(WorkKind kind) { return orders_[kindIndex(kind)]; }

    std::deque<std::string> turns_[kWorkKinds];
    KindOrder::Place placesTaken_ = 0;
    KindOrder orders_[kWorkKinds] = {KindOrder(placesTaken_), KindOrder(placesTaken_),
                                     KindOrder(placesTaken_), KindOrder(placesTaken_)};
    size_t inAll_ = 0;
    std::mt19937_64 draws_;
};
