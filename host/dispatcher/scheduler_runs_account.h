#pragma once

#include <cstddef>

#include "host/dispatcher/scheduler_hold.h"
#include "host/dispatcher/scheduler_limits.h"

// The account of general and file runs at once (four and two): each holds
// its place until it ends. Crypto runs are the lane's, windows the
// desktop's.
class RunsAccount final : public HoldAccount {
public:
    explicit RunsAccount(const SchedulerLimits& limits)
        : general_(limits.generalAtOnce), files_(limits.filesAtOnce) {}
    RunsAccount(const RunsAccount&) = delete;
    RunsAccount& operator=(const RunsAccount&) = delete;

    // Whether a run of kind (general or files) may start.
    bool mayStart(WorkKind kind) const;
    // Whether starting one would take the kind's last free place.
    bool lastPlace(WorkKind kind) const {
        return running(kind) + 1 == (kind == WorkKind::kFiles ? files_.atOnce : general_.atOnce);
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
    };
    Places& placesOf(WorkKind kind) { return kind == WorkKind::kFiles ? files_ : general_; }

    Places general_;
    Places files_;
};
