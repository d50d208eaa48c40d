/*
 * Counts the running jobs of each kind, and the large ones among them, to tell how many places are
 * free; take() counts a run in, and giveBack() counts it out from the same holder data.
 */
#include "host/dispatcher/scheduler_runs_account.h"

#include <algorithm>

size_t RunsAccount::Places::freeFor(bool largeJob) const {
    const size_t free = atOnce - running;
    // The inner min keeps the unsigned subtraction from wrapping. Of four places with three large
    // running, one is free, but a large job gets min(1, 3 - 3) = 0.
    return largeJob ? std::min(free, forLarge() - std::min(large, forLarge())) : free;
}

bool RunsAccount::mayStart(WorkKind kind) const {
    return placesOf(kind).freeFor(false) > 0;
}

size_t RunsAccount::placesFor(WorkKind kind, size_t bytes) const {
    return placesOf(kind).freeFor(isLarge(bytes));
}

bool RunsAccount::takesPlaceOf(WorkKind kind, size_t bytes, size_t waiterBytes) const {
    // A copy, so the trial start leaves the real counts alone.
    Places after = placesOf(kind);
    if (after.freeFor(isLarge(waiterBytes)) == 0) {
        // It could take none now: the place it waits for comes as a run of
        // its own class ends, whatever starts meanwhile.
        return false;
    }
    ++after.running;
    after.large += isLarge(bytes) ? 1 : 0;
    return after.freeFor(isLarge(waiterBytes)) == 0;
}

Hold RunsAccount::take(const HoldFor& run) {
    Places& places = placesOf(run.kind);
    ++places.running;
    places.large += isLarge(run.bytes) ? 1 : 0;
    return Hold(*this, run, holdBit(HoldPart::kPlace));
}

void RunsAccount::giveBack(HoldPart part, const HoldFor& holder) noexcept {
    if (part == HoldPart::kPlace) {
        Places& places = placesOf(holder.kind);
        --places.running;
        // smallBytes_ is const, so the same bytes class the run as take() did.
        places.large -= isLarge(holder.bytes) ? 1 : 0;
    }
}
