#pragma once

#include <cstddef>

#include "host/dispatcher/scheduler_hold.h"
#include "host/dispatcher/scheduler_limits.h"

// The account of general and file runs at once (four and two): each holds
// its place until it ends. Crypto runs are the lane's, windows the
// desktop's. A job that holds much runs for as long as its work takes and
// cannot be cut, so large jobs leave a kind that has more than one place
// one of them: a small job never waits for a crowd's large ones to end.
class RunsAccount final : public HoldAccount {
public:
    explicit RunsAccount(const SchedulerLimits& limits)
        : smallBytes_(limits.smallBytes()),
          general_{limits.generalAtOnce},
          files_{limits.filesAtOnce} {}
    RunsAccount(const RunsAccount&) = delete;
    RunsAccount& operator=(const RunsAccount&) = delete;

    // Whether a run of kind (general or files) may start, of any size.
    bool mayStart(WorkKind kind) const;
    // The free places a job of kind that holds bytes could take now.
    size_t placesFor(WorkKind kind, size_t bytes) const;
    // Whether starting a job of bytes would take the last place one that
    // waits, holding waiterBytes, could take: it never starts after it.
    bool takesPlaceOf(WorkKind kind, size_t bytes, size_t waiterBytes) const;
    // Whether large jobs of kind leave small ones a place (a kind of more
    // than one place).
    bool leavesSmallAPlace(WorkKind kind) const {
        return placesOf(kind).forLarge() < placesOf(kind).atOnce;
    }
    Hold take(const HoldFor& run);
    size_t running(WorkKind kind) const {
        return kind == WorkKind::kFiles ? files_.running : general_.running;
    }

    void giveBack(HoldPart part, const HoldFor& holder) noexcept override;

private:
    struct Places {
        size_t atOnce = 0;
        size_t running = 0;
        size_t large = 0;

        // Large jobs leave a kind that has more than one place one of them.
        size_t forLarge() const { return atOnce > 1 ? atOnce - 1 : atOnce; }
        size_t freeFor(bool largeJob) const;
    };
    bool isLarge(size_t bytes) const { return bytes > smallBytes_; }
    const Places& placesOf(WorkKind kind) const {
        return kind == WorkKind::kFiles ? files_ : general_;
    }
    Places& placesOf(WorkKind kind) { return kind == WorkKind::kFiles ? files_ : general_; }

    const size_t smallBytes_;
    Places general_;
    Places files_;
};
