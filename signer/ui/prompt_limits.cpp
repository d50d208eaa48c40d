#include "signer/ui/prompt_limits.h"

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "common/host_settings.h"
#include "common/registry_values.h"
#include "signer/records/provider_errors.h"
#include "signer/records/request_site.h"
#include "signer/ui/window_turn.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDefaultAnswerTime(180);
constexpr std::chrono::seconds kDefaultCancelPause(15);

std::optional<std::chrono::seconds> secondsValue(const char* valueName) {
    const std::optional<std::string> text =
        readRegistryString(RegistryRoot::CurrentUser, kHostSettingsKey, valueName);
    if (!text) {
        return std::nullopt;
    }
    unsigned seconds = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, seconds);
    if (error != std::errc() || stop != end || text->empty()) {
        return std::nullopt;
    }
    return std::chrono::seconds(seconds);
}

struct PromptSites {
    std::mutex mutex;
    std::set<std::string> standing;
    std::map<std::string, Clock::time_point> canceledAt;
};

PromptSites& promptSites() {
    static PromptSites sites;
    return sites;
}

}  // namespace

std::chrono::seconds promptAnswerTime() {
    const auto configured = secondsValue(kPromptAnswerTimeValue);
    if (!configured || configured->count() < 1) {
        return kDefaultAnswerTime;
    }
    return *configured;
}

std::chrono::seconds promptCancelPause() {
    return secondsValue(kPromptCancelPauseValue).value_or(kDefaultCancelPause);
}

PromptTurn::PromptTurn(const std::string& cancelText)
    : site_(currentRequestSite()), paused_(!currentRequestOrigin().empty()) {
    const std::chrono::seconds pause = paused_ ? promptCancelPause() : std::chrono::seconds(0);
    PromptSites& sites = promptSites();
    std::lock_guard<std::mutex> hold(sites.mutex);
    const auto canceled = sites.canceledAt.find(site_);
    if (canceled != sites.canceledAt.end()) {
        if (Clock::now() < canceled->second + pause) {
            throw FunctionCanceled(cancelText);
        }
        sites.canceledAt.erase(canceled);
    }
    // Outside a request there is no site to hold to one prompt.
    if (!site_.empty() && !sites.standing.insert(site_).second) {
        throw WindowAlreadyOpen();
    }
}

PromptTurn::~PromptTurn() {
    PromptSites& sites = promptSites();
    std::lock_guard<std::mutex> hold(sites.mutex);
    if (!site_.empty()) {
        sites.standing.erase(site_);
    }
}

void PromptTurn::canceled() {
    if (!paused_) {
        return;
    }
    PromptSites& sites = promptSites();
    std::lock_guard<std::mutex> hold(sites.mutex);
    sites.canceledAt[site_] = Clock::now();
}
