#include "host/dispatcher/scheduler_window_bytes_account.h"

#include <utility>

bool WindowBytesAccount::fits(const std::string& server, size_t bytes) const {
    const size_t own = heldBy(server);
    const bool serverFits = own == 0 || own + bytes <= perServer_;
    const bool allFit = held_ == 0 || held_ + bytes <= limit_;
    return serverFits && allFit;
}

void WindowBytesAccount::wait(const ScheduledRequest* request, const HoldFor& holder) {
    held_ += holder.atWindow;
    servers_[holder.server] += holder.atWindow;
    waiting_.insert_or_assign(request, Hold(*this, holder, holdBit(HoldPart::kWindowBytes)));
}

Hold WindowBytesAccount::admit(const ScheduledRequest* request) {
    const auto found = waiting_.find(request);
    if (found == waiting_.end()) {
        return Hold();
    }
    Hold held = std::move(found->second);
    waiting_.erase(found);
    return held;
}

void WindowBytesAccount::waitAgain(const ScheduledRequest* request, Hold held) {
    if (held) {
        waiting_.insert_or_assign(request, std::move(held));
    }
}

void WindowBytesAccount::leave(const ScheduledRequest* request) {
    // Erased before it gives back: the account never sees the entry twice.
    Hold held = admit(request);
    held.reset();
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
    const auto found = servers_.find(holder.server);
    if (found != servers_.end() && (found->second -= holder.atWindow) == 0) {
        servers_.erase(found);
    }
}
