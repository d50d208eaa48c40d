#include "host/dispatcher/scheduler_runs_account.h"

bool RunsAccount::mayStart(WorkKind kind) const {
    const Places& places = kind == WorkKind::kFiles ? files_ : general_;
    return places.running < places.atOnce;
}

Hold RunsAccount::take(const HoldFor& run) {
    ++placesOf(run.kind).running;
    return Hold(*this, run, holdBit(HoldPart::kPlace));
}

void RunsAccount::giveBack(HoldPart part, const HoldFor& holder) noexcept {
    if (part == HoldPart::kPlace) {
        --placesOf(holder.kind).running;
    }
}
