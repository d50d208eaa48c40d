/*
 * Keeps the counts a run has taken as a set of bits, with the account to return each one to in the
 * slot of that bit's position. Moving, splitting and joining hand bits from one hold to another,
 * and reset, which the destructor also calls, returns those still set. A slot keeps its pointer
 * after its bit is cleared, so only the bits say what is held.
 */
#include "host/dispatcher/scheduler_hold.h"

#include <bit>
#include <utility>

namespace {

// Gives the position of the lowest bit set, so 0b1100 gives 2; part must not be 0, which would
// index past the slots.
size_t indexOf(unsigned part) {
    return static_cast<size_t>(std::countr_zero(part));
}

}  // namespace

Hold::Hold(HoldAccount& account, HoldFor holder, unsigned parts) noexcept
    : holder_(std::move(holder)), parts_(parts) {
    for (unsigned rest = parts; rest != 0; rest &= rest - 1) {
        accounts_[indexOf(rest)] = &account;
    }
}

Hold::Hold(Hold&& other) noexcept
    : accounts_(other.accounts_),
      holder_(std::move(other.holder_)),
      parts_(std::exchange(other.parts_, 0)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // Must come before the holder is replaced: the old parts are given back under the run and
        // server they were taken for.
        reset();
        accounts_ = other.accounts_;
        holder_ = std::move(other.holder_);
        parts_ = std::exchange(other.parts_, 0);
    }
    return *this;
}

bool Hold::holds(HoldPart part) const noexcept {
    return (parts_ & holdBit(part)) != 0;
}

Hold Hold::split(HoldPart part) noexcept {
    if (!holds(part)) {
        return Hold();
    }
    parts_ &= ~holdBit(part);
    return Hold(*accounts_[indexOf(holdBit(part))], holder_, holdBit(part));
}

void Hold::join(Hold&& other) noexcept {
    // An empty hold that never held anything becomes the other's run's.
    bool heldBefore = false;
    // Looks at the slots rather than the bits, so a run that has given everything back still keeps
    // its own holder.
    for (const HoldAccount* account : accounts_) {
        heldBefore = heldBefore || account != nullptr;
    }
    if (!heldBefore) {
        holder_ = other.holder_;
    }
    for (unsigned rest = other.parts_; rest != 0; rest &= rest - 1) {
        // The two holds must not share a part: one bit stands for one count, so a part held by
        // both would be given back once.
        accounts_[indexOf(rest)] = other.accounts_[indexOf(rest)];
    }
    parts_ |= std::exchange(other.parts_, 0);
}

void Hold::reset() noexcept {
    // Each part leaves the hold before it is given back: what the account
    // does meanwhile never sees it twice.
    while (parts_ != 0) {
        const unsigned lowest = parts_ & (~parts_ + 1);
        parts_ &= ~lowest;
        accounts_[indexOf(lowest)]->giveBack(static_cast<HoldPart>(lowest), holder_);
    }
}
