// The policy's account of memory: what the requests under way hold, and
// whether one more fits beside them.

#include <algorithm>
#include <optional>

#include "host/dispatcher/scheduler_policy.h"

bool SchedulerPolicy::isSmall(size_t bytes) const {
    return bytes <= limits_.bytesInFlight / 512;
}

size_t SchedulerPolicy::largeShare() const {
    // An eighth of the bound is the small requests' own, so that a page
    // that holds little never waits for those that hold much.
    return limits_.bytesInFlight - limits_.bytesInFlight / 8;
}

size_t SchedulerPolicy::largeHeld() const {
    return bytesHeld_ - smallBytesHeld_;
}

bool SchedulerPolicy::fits(size_t bytes) const {
    if (isSmall(bytes)) {
        return smallBytesHeld_ + bytes <= limits_.bytesInFlight / 8;
    }
    // Of the rest, one running request alone runs however much it holds:
    // what is held before requests run never keeps them all waiting.
    return largeHeld() == heldBeforeRunning_ || largeHeld() + bytes <= largeShare();
}

bool SchedulerPolicy::fitsBeside(const Job& job, const MemoryReserve& reserve) const {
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
    if (fits(reserve.job->bytes) || largeRunBytes_.empty() || !fits(job.bytes)) {
        return false;
    }
    return largeHeld() + job.bytes + reserve.job->bytes <= largeShare() + *largeRunBytes_.begin();
}

SchedulerPolicy::MemoryReserve SchedulerPolicy::memoryReserve() const {
    MemoryReserve reserve;
    std::optional<LaneTurn> reserved;
    for (const std::string& server : turns_[kindIndex(WorkKind::kCrypto)]) {
        const ServerState& state = servers_.at(server);
        if (!laneMayTake(state)) {
            continue;
        }
        const Job& first = state.waiting[kindIndex(WorkKind::kCrypto)].front();
        const LaneTurn turn{0,
                            std::nullopt,
                            state.start[kindIndex(WorkKind::kCrypto)],
                            state.finish[kindIndex(WorkKind::kCrypto)],
                            first.arrival,
                            first.bytes};
        if (!isSmall(first.bytes) && (!reserved || turn.before(*reserved))) {
            reserved = turn;
            reserve.job = &first;
        }
    }
    // A large request of another kind that came before the lane's next keeps
    // its room instead: were the room always the lane's, a crowd looping
    // large crypto jobs would keep a large file or general request waiting
    // for as long as it went on.
    for (const WorkKind kind : {WorkKind::kGeneral, WorkKind::kFiles}) {
        if (!mayStart(kind)) {
            continue;
        }
        for (const std::string& server : turns_[kindIndex(kind)]) {
            const Job& first = servers_.at(server).waiting[kindIndex(kind)].front();
            if (!isSmall(first.bytes) &&
                (reserve.job == nullptr || first.arrival < reserve.job->arrival)) {
                reserve.job = &first;
            }
        }
    }
    return reserve;
}

void SchedulerPolicy::takeBytes(size_t bytes) {
    bytesHeld_ += bytes;
    if (isSmall(bytes)) {
        smallBytesHeld_ += bytes;
    } else {
        largeRunBytes_.insert(bytes);
    }
}

void SchedulerPolicy::giveBackBytes(size_t bytes) {
    bytesHeld_ -= bytes;
    if (isSmall(bytes)) {
        smallBytesHeld_ -= bytes;
    } else {
        largeRunBytes_.erase(largeRunBytes_.find(bytes));
    }
}

std::optional<Hold> SchedulerPolicy::holdBytes(size_t bytes) {
    const MemoryReserve reserve = memoryReserve();
    const size_t reserved = reserve.job != nullptr ? reserve.job->bytes : 0;
    if (stopping_ || largeHeld() + reserved + bytes > largeShare()) {
        return std::nullopt;
    }
    bytesHeld_ += bytes;
    heldBeforeRunning_ += bytes;
    return Hold(*this, HoldFor{0, {}, WorkKind::kGeneral, bytes},
                static_cast<unsigned>(HoldPart::kBytes));
}
