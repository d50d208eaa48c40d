#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/dispatcher/scheduler_hold.h"
#include "host/dispatcher/scheduler_server_entries.h"
#include "host/dispatcher/scheduler_waiting_account.h"

// The crypto lane's time in nanoseconds, as the caller's clock reads it.
using LaneTime = int64_t;

// The account of the crypto lane (one run at a time): who holds it, the runs
// under way that wait for it (each in its turn of the crypto kind's order,
// which the waiting account keeps), each server's crypto run and its wait at
// a prompt, and who may take it next. It reads the crypto order and never
// writes it.
class LaneAccount final : public HoldAccount, public ServerEntries {
public:
    explicit LaneAccount(const WaitingAccount& waiting) : waiting_(waiting) {}
    LaneAccount(const LaneAccount&) = delete;
    LaneAccount& operator=(const LaneAccount&) = delete;

    bool free() const { return holders_ == 0; }
    size_t holders() const { return holders_; }
    // A server's crypto requests run one at a time, and wait while its
    // prompt stands.
    bool mayTake(const std::string& server) const;

    // Who may take the lane next: the first waiting crypto request of the
    // server at turns(crypto)[turn], or a run under way that waits.
    struct Turn {
        size_t turn = 0;
        std::optional<size_t> waiter;
        const WaitingJob* job = nullptr;
        // The turn's place in the crypto kind's order, and when it began
        // (the memory's order across the kinds).
        KindOrder::Place place;
        uint64_t begun = 0;

        bool before(const Turn& other) const { return place < other.place; }
    };
    using Fits = std::function<bool(const WaitingJob&)>;
    // By the lane's order, of the waiting requests that fit and the runs
    // that wait (only those when waitersOnly).
    std::optional<Turn> next(bool waitersOnly, const Fits& fits) const;
    // By the lane's order, of the waiting requests that fit alone.
    std::optional<Turn> nextWaiting(const Fits& fits) const;
    // Every waiting request that fits and whose server may take the lane.
    std::vector<Turn> waitingTurns(const Fits& fits) const;

    // An admitted crypto run takes the lane and its server's crypto run.
    Hold take(const HoldFor& run);
    // The run that waits at waiter takes the lane: its grant, for the run
    // numbered as the hold's holder.
    Hold giveTo(size_t waiter);
    // A crypto run waits for the user at a prompt: it lets the lane go.
    void atPrompt(Hold& run);
    // The run gives up what it held (the lane, or its wait at a prompt) and
    // waits for the lane; false when it held nothing of the kind.
    bool askAgain(Hold& run, HoldPart leaving);
    // The run no longer waits: its server, if it waited.
    std::optional<std::string> leaveWait(uint64_t run);
    // The runs that wait go on without the lane: those that waited.
    std::vector<HoldFor> stop();

    size_t waiters() const { return waiters_.size(); }
    // Crypto runs of all servers waiting at a prompt.
    size_t atPrompts() const;
    // The server's crypto runs under way.
    size_t running(const std::string& server) const;

    void giveBack(HoldPart part, const HoldFor& holder) noexcept override;
    bool idle(const std::string& server) const override;
    void forget(const std::string& server) override { servers_.erase(server); }

private:
    struct CryptoRuns {
        size_t running = 0;
        size_t atPrompt = 0;
    };

    const WaitingAccount& waiting_;
    std::map<std::string, CryptoRuns> servers_;
    // Runs that hold the lane (one or none).
    size_t holders_ = 0;
    std::vector<HoldFor> waiters_;
};
