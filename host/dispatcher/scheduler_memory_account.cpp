#include "host/dispatcher/scheduler_memory_account.h"

#include <algorithm>
#include <limits>

uint64_t MemoryAccount::Reserve::begunOf(const WaitingJob& job) const {
    for (const std::vector<Entry>* entries : {&order, &behindLane}) {
        for (const Entry& entry : *entries) {
            if (entry.job == &job) {
                return entry.begun;
            }
        }
    }
    return std::numeric_limits<uint64_t>::max();
}

MemoryAccount::Reserve MemoryAccount::reserve(
    const std::vector<Reserve::Entry>& lanes, const std::vector<Reserve::Entry>& behindLane,
    const WaitingAccount& waiting, const std::function<bool(const WaitingJob&)>& mayStart) const {
    // The requests go by one order across the kinds, the turns' own: the
    // lane's next by the lane's order, and the first of each server of the
    // file and general kinds, a run place free or not. Were the room always
    // the lane's, a crowd looping large crypto jobs would keep a large file
    // or general request waiting for as long as it went on; were it by the
    // requests' arrival, a crowd's requests queued deep would all go before
    // a bank's first; were those behind the first let into the room it
    // leaves by their kind, a crowd's later files would take the room of a
    // bank's general request ahead of them; were the lane's others counted,
    // a bank's file would wait for memory nobody holds while they took the
    // lane one by one; and were a request that waits for a run place left
    // out, what came after it would take the memory it then needs. So the
    // lane's others keep their room only against what was asked after
    // them: a bank's crypto request behind the lane's next is not passed by
    // a new name's smaller request that would then leave it no room, and a
    // bank's file waits for none of the lane's requests asked after it.
    Reserve reserve;
    reserve.behindLane = behindLane;
    for (const Reserve::Entry& lane : lanes) {
        (isSmall(lane.job->bytes) ? reserve.small : reserve.order).push_back(lane);
    }
    // A window's request waits for the desktop, not for memory: only a
    // small one keeps its turn in the small requests' eighth.
    for (const WorkKind kind : {WorkKind::kGeneral, WorkKind::kFiles, WorkKind::kWindows}) {
        const KindOrder& order = waiting.order(kind);
        for (const std::string& server : waiting.turns(kind)) {
            const WaitingJob& first = waiting.first(server, kind);
            const Reserve::Entry entry{&first, order.begunOf(server), mayStart(first)};
            if (isSmall(first.bytes)) {
                reserve.small.push_back(entry);
            } else if (kind != WorkKind::kWindows) {
                reserve.order.push_back(entry);
            }
        }
    }
    for (std::vector<Reserve::Entry>* entries :
         {&reserve.order, &reserve.small, &reserve.behindLane}) {
        std::sort(entries->begin(), entries->end(),
                  [](const Reserve::Entry& one, const Reserve::Entry& other) {
                      return one.begun < other.begun;
                  });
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
    if (isSmall(job.bytes)) {
        return fits(job.bytes) && besideFirstSmall(job, reserve);
    }
    const WaitingJob* first = reserve.first();
    if (first == nullptr || first == &job) {
        return fits(job.bytes);
    }
    if (!besideFirst(job.bytes, first->bytes)) {
        return false;
    }
    // Of those that fit beside the first and could start, the one whose
    // turn began first goes first: a large request asked later never takes
    // room from one ahead of it, whatever its kind. One ahead that fits now
    // but waits for the first (or for a run place, or the lane) keeps the
    // room it has; one that waits for memory it leaves room for only so
    // that once a run under way ends, that one fits beside it: a smaller
    // request asked later never keeps a bank's large one waiting behind
    // the first more. What began after it keeps nothing from it.
    const uint64_t begun = reserve.begunOf(job);
    for (size_t ahead = 1; ahead < reserve.order.size() && reserve.order[ahead].begun < begun;
         ++ahead) {
        const Reserve::Entry& entry = reserve.order[ahead];
        if ((entry.ready && besideFirst(entry.job->bytes, first->bytes)) ||
            !leavesRoom(job.bytes, entry.job->bytes)) {
            return false;
        }
    }
    for (const Reserve::Entry& entry : reserve.behindLane) {
        if (entry.begun >= begun) {
            break;
        }
        if (!leavesRoom(job.bytes, entry.job->bytes)) {
            return false;
        }
    }
    return true;
}

bool MemoryAccount::leavesRoom(size_t bytes, size_t aheadBytes) const {
    return fits(aheadBytes) ? largeHeld() + bytes + aheadBytes <= largeShare()
                            : onceOneEnds(bytes + aheadBytes);
}

bool MemoryAccount::onceOneEnds(size_t bytes) const {
    const size_t smallest = largeRuns_.empty() ? 0 : *largeRuns_.begin();
    return largeHeld() + bytes <= largeShare() + smallest;
}

bool MemoryAccount::besideFirst(size_t bytes, size_t firstBytes) const {
    // The first keeps its room: when memory comes free it starts, not a
    // large request after it, so that it waits for no more than the large
    // requests under way when its turn came.
    if (largeHeld() + firstBytes + bytes <= largeShare()) {
        return true;
    }
    // While it cannot start, a request that holds less may take what it
    // could not use before a run under way ends: once any of them ends, the
    // first fits beside it. So a bank's mebibyte never waits for a crowd's
    // jobs behind the ones under way, and the first waits no longer.
    if (fits(firstBytes) || largeRuns_.empty() || !fits(bytes)) {
        return false;
    }
    return largeHeld() + bytes + firstBytes <= largeShare() + *largeRuns_.begin();
}

bool MemoryAccount::besideFirstSmall(const WaitingJob& job, const Reserve& reserve) const {
    // The first small request the eighth cannot hold keeps its room there,
    // as the first large one does in the rest: else a crowd's smaller
    // requests, or those asked after it, would take each bit that comes
    // free and keep it waiting for as long as they went on.
    for (const Reserve::Entry& ahead : reserve.small) {
        if (ahead.job == &job) {
            return true;
        }
        if (!fits(ahead.job->bytes)) {
            return smallHeld_ + ahead.job->bytes + job.bytes <= limit_ / 8;
        }
    }
    return true;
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
    const size_t reserved = reserve.first() != nullptr ? reserve.first()->bytes : 0;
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
