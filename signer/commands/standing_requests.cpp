#include "signer/commands/standing_requests.h"

#include <utility>

StandingRequests& StandingRequests::instance() {
    static StandingRequests requests;
    return requests;
}

uint64_t StandingRequests::add(StandingRequest request) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t token = ++last_;
    standing_.emplace(token, std::move(request));
    return token;
}

std::optional<StandingRequest> StandingRequests::take(uint64_t token) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = standing_.find(token);
    if (found == standing_.end()) {
        return std::nullopt;
    }
    StandingRequest request = std::move(found->second);
    standing_.erase(found);
    return request;
}
