/*
 * Counts the bytes window requests keep: in total, for saves alone and per server. The questions
 * change nothing and take checks no bound itself, so fits has to be asked first; the Hold that
 * take returns brings the same bytes back through giveBack.
 */
#include "host/dispatcher/scheduler_window_bytes_account.h"

#include <algorithm>

#include "host/dispatcher/scheduler_plants.h"
#include "host/dispatcher/window_bounds.h"

// The min keeps the reserve within the limit, since savesShare() subtracts unsigned sizes and
// would wrap: 512 KiB against a reserve of 1 MiB leaves saves 0.
WindowBytesAccount::WindowBytesAccount(const SchedulerLimits& limits)
    : limit_(limits.windowBytes),
      reserve_(std::min(limits.windowBytes, limits.onDesktop * size_t{kWindowParamsBytes})) {}

bool WindowBytesAccount::isSmall(size_t bytes) {
    return bytes <= kWindowParamsBytes;
}

bool WindowBytesAccount::mayEverFit(size_t bytes) const {
    return isSmall(bytes) || bytes <= savesShare();
}

bool WindowBytesAccount::fits(size_t bytes, size_t savesAhead) const {
    if (held_ + bytes > limit_) {
        return false;
    }
    if (isSmall(bytes)) {
        return true;
    }
    const size_t share = planted(SchedulerPlant::kReserveTakenBySaves) ? limit_ : savesShare();
    // With 520 MiB held, 520 ahead and 300 asked, 1,340 passes the share of 1,279 and the save
    // waits.
    return savesHeld_ + savesAhead + bytes <= share;
}

bool WindowBytesAccount::beyondHalf(const std::string& server, size_t bytes) const {
    return !isSmall(bytes) && heldBy(server) + bytes > savesShare() / 2;
}

Hold WindowBytesAccount::take(const HoldFor& holder) {
    if (holder.atWindow == 0) {
        return Hold();
    }
    held_ += holder.atWindow;
    savesHeld_ += isSmall(holder.atWindow) ? 0 : holder.atWindow;
    servers_[holder.server] += holder.atWindow;
    return Hold(*this, holder, holdBit(HoldPart::kWindowBytes));
}

size_t WindowBytesAccount::heldBy(const std::string& server) const {
    const auto found = servers_.find(server);
    return found != servers_.end() ? found->second : 0;
}

void WindowBytesAccount::giveBack(HoldPart part, const HoldFor& holder) noexcept {
    if (part != HoldPart::kWindowBytes) {
        return;
    }
    held_ -= holder.atWindow;
    // Must sort by size exactly as take does, or savesHeld_ would drift from what saves really
    // hold.
    savesHeld_ -= isSmall(holder.atWindow) ? 0 : holder.atWindow;
    const auto found = servers_.find(holder.server);
    if (found != servers_.end() && (found->second -= holder.atWindow) == 0) {
        servers_.erase(found);
    }
}
