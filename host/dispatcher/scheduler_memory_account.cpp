#include "host/dispatcher/scheduler_memory_account.h"

MemoryAccount::Reserve MemoryAccount::reserve(const WaitingJob* lanesNext,
                                              const WaitingAccount& waiting,
                                              const std::function<bool(WorkKind)>& mayStart) const {
    Reserve reserve{lanesNext};
    // A large request of another kind that came before the lane's next keeps
    // its room instead: were the room always the lane's, a crowd looping
    // large crypto jobs would keep a large file or general request waiting
    // for as long as it went on.
    for (const WorkKind kind : {WorkKind::kGeneral, WorkKind::kFiles}) {
        if (!mayStart(kind)) {
            continue;
        }
        for (const std::string& server : waiting.turns(kind)) {
            const WaitingJob& first = waiting.first(server, kind);
            if (!isSmall(first.bytes) &&
                (reserve.job == nullptr || first.arrival < reserve.job->arrival)) {
                reserve.job = &first;
            }
        }
    }
    return reserve;
}

size_t MemoryAccount::largeShare() const {
    // An eighth of the bound is the small requests' own, so that a page
    // that holds little never waits for those that hold much.
    return limit_ - limit_ / 8;
}

bool MemoryAccount::fits(size_t bytes) const {
    if (isSmall(bytes)) {
        return smallHeld_ + bytes <= limit_ / 8;
    }
    // Of the rest, one running request alone runs however much it holds:
    // what is held before requests run never keeps them all waiting.
    return largeHeld() == heldBeforeRunning_ || largeHeld() + bytes <= largeShare();
}

bool MemoryAccount::fitsBeside(const WaitingJob& job, const Reserve& reserve) const {
    if (isSmall(job.bytes) || reserve.job == nullptr || reserve.job == &job) {
        return fits(job.bytes);
    }
    // The reserved large request keeps its room: when memory comes free it
    // starts, not a large request after it, so that it waits for no more
    // than the large requests under way when its turn came.
    if (largeHeld() + reserve.job->bytes + job.bytes <= largeShare()) {
        return true;
    }
    // While it cannot start, a request that holds less may take what it
    // could not use before a run under way ends: once any of them ends, the
    // lane's next fits beside it. So a bank's mebibyte never waits for a
    // crowd's jobs behind the ones under way, and the lane's next waits for
    // no more than before.
    if (fits(reserve.job->bytes) || largeRuns_.empty() || !fits(job.bytes)) {
        return false;
    }
    return largeHeld() + job.bytes + reserve.job->bytes <= largeShare() + *largeRuns_.begin();
}

void MemoryAccount::add(size_t bytes) {
    held_ += bytes;
    if (isSmall(bytes)) {
        smallHeld_ += bytes;
    } else {
        largeRuns_.insert(bytes);
    }
}

void MemoryAccount::remove(size_t bytes) {
    held_ -= bytes;
    if (isSmall(bytes)) {
        smallHeld_ -= bytes;
    } else {
        largeRuns_.erase(largeRuns_.find(bytes));
    }
}

Hold MemoryAccount::take(const HoldFor& run) {
    add(run.bytes);
    return Hold(*this, run, holdBit(HoldPart::kRunBytes));
}

Hold MemoryAccount::takeFinishing(const HoldFor& run) {
    add(run.atWindow);
    return Hold(*this, run, holdBit(HoldPart::kFinishBytes));
}

std::optional<Hold> MemoryAccount::holdBefore(size_t bytes, const Reserve& reserve) {
    const size_t reserved = reserve.job != nullptr ? reserve.job->bytes : 0;
    if (largeHeld() + reserved + bytes > largeShare()) {
        return std::nullopt;
    }
    held_ += bytes;
    heldBeforeRunning_ += bytes;
    return Hold(*this, HoldFor{0, {}, WorkKind::kGeneral, bytes}, holdBit(HoldPart::kBytes));
}

void MemoryAccount::giveBack(HoldPart part, const HoldFor& holder) noexcept {
    switch (part) {
        case HoldPart::kRunBytes:
            remove(holder.bytes);
            return;
        case HoldPart::kFinishBytes:
            remove(holder.atWindow);
            return;
        case HoldPart::kBytes:
            held_ -= holder.bytes;
            heldBeforeRunning_ -= holder.bytes;
            return;
        default:
            return;
    }
}
