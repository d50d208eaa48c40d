#include "host/dispatcher/scheduler_hold.h"

#include <utility>

Hold::Hold(HoldAccount& account, HoldFor holder, unsigned parts) noexcept
    : account_(&account), holder_(std::move(holder)), parts_(parts) {}

Hold::Hold(Hold&& other) noexcept
    : account_(other.account_),
      holder_(std::move(other.holder_)),
      parts_(std::exchange(other.parts_, 0)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        reset();
        account_ = other.account_;
        holder_ = std::move(other.holder_);
        parts_ = std::exchange(other.parts_, 0);
    }
    return *this;
}

bool Hold::holds(HoldPart part) const noexcept {
    return (parts_ & static_cast<unsigned>(part)) != 0;
}

Hold Hold::split(HoldPart part) noexcept {
    if (!holds(part)) {
        return Hold();
    }
    parts_ &= ~static_cast<unsigned>(part);
    return Hold(*account_, holder_, static_cast<unsigned>(part));
}

void Hold::join(Hold&& other) noexcept {
    if (account_ == nullptr) {
        account_ = other.account_;
        holder_ = other.holder_;
    }
    parts_ |= std::exchange(other.parts_, 0);
}

void Hold::reset() noexcept {
    // Each part leaves the hold before it is given back: what the account
    // does meanwhile never sees it twice.
    while (parts_ != 0) {
        const unsigned lowest = parts_ & (~parts_ + 1);
        parts_ &= ~lowest;
        account_->giveBack(static_cast<HoldPart>(lowest), holder_);
    }
}
