#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/dispatcher/scheduler_hold.h"
#include "host/dispatcher/scheduler_limits.h"
#include "host/dispatcher/scheduler_waiting_account.h"

// The account of memory ("RequestBytes"): the bytes the runs under way hold
// (a window's finishing run, what its window kept) and what is held before a
// request runs, an eighth kept for small requests, and the room kept for the
// large request whose turn has come.
class MemoryAccount final : public HoldAccount {
public:
    explicit MemoryAccount(const SchedulerLimits& limits)
        : limit_(limits.bytesInFlight), smallBytes_(limits.smallBytes()) {}
    MemoryAccount(const MemoryAccount&) = delete;
    MemoryAccount& operator=(const MemoryAccount&) = delete;

    // The requests that wait and may start once memory lets them (the
    // lane's next large and next small one, and the first of each server
    // of the file and general kinds), in the one order their turns began:
    // of the large ones the first keeps its room, and of the others that
    // fit beside it the earliest goes first; of the small ones the first
    // the small requests' eighth cannot hold keeps its room there. The
    // lane's other large requests only keep their room, against requests
    // whose turns began after theirs.
    struct Reserve {
        struct Entry {
            const WaitingJob* job = nullptr;
            uint64_t begun = 0;
            // It could start now but for memory; else it waits for a run
            // place (or the lane) too, and only keeps the room it will need.
            bool ready = true;
        };
        std::vector<Entry> order;
        std::vector<Entry> small;
        std::vector<Entry> behindLane;

        const WaitingJob* first() const { return order.empty() ? nullptr : order.front().job; }
        // When the job's turn began; past every turn for a job in no list.
        uint64_t begunOf(const WaitingJob& job) const;
    };
    // lanes: the lane's next large and next small requests (none, one or
    // both); behindLane: its other large ones; mayStart: whether a waiting
    // request could start now (a run place its size may take) but for
    // memory.
    Reserve reserve(const std::vector<Reserve::Entry>& lanes,
                    const std::vector<Reserve::Entry>& behindLane, const WaitingAccount& waiting,
                    const std::function<bool(const WaitingJob&)>& mayStart) const;

    bool isSmall(size_t bytes) const { return bytes <= smallBytes_; }
    // Whether a waiting request's bytes fit beside what is held; a large one
    // that is not the reserved one also beside what that one needs.
    bool fitsBeside(const WaitingJob& job, const Reserve& reserve) const;

    // An admitted run holds its request's bytes.
    Hold take(const HoldFor& run);
    // The run that finishes an answered window holds what the window kept
    // (a save's data, decoded from its body), taken without waiting: its
    // user has answered, and what all windows keep has a bound of its own
    // ("WindowBytes").
    Hold takeFinishing(const HoldFor& run);
    // Memory held before a request runs, while it fits in the large share
    // beside what the reserved large request needs.
    std::optional<Hold> holdBefore(size_t bytes, const Reserve& reserve);

    size_t held() const { return held_; }

    void giveBack(HoldPart part, const HoldFor& holder) noexcept override;

private:
    void add(size_t bytes);
    void remove(size_t bytes);
    size_t largeShare() const;
    size_t largeHeld() const { return held_ - smallHeld_; }
    bool fits(size_t bytes) const;
    bool besideFirst(size_t bytes, size_t firstBytes) const;
    // Whether bytes would fit beside what is held once the smallest large
    // run under way has ended.
    bool onceOneEnds(size_t bytes) const;
    bool besideFirstSmall(const WaitingJob& job, const Reserve& reserve) const;
    // Whether a request that holds bytes leaves one ahead of it that waits
    // for memory the room it has (it fits now) or the room it will have
    // once a run under way ends.
    bool leavesRoom(size_t bytes, size_t aheadBytes) const;

    const size_t limit_;
    const size_t smallBytes_;
    size_t held_ = 0;
    size_t smallHeld_ = 0;
    size_t heldBeforeRunning_ = 0;
    // What each large run under way holds: one of them ends first.
    std::multiset<size_t> largeRuns_;
};
