#include "signer/ui/prompt_limits.h"

#include <mutex>
#include <optional>
#include <set>

#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "common/registry_values.h"
#include "common/site.h"
#include "signer/records/provider_errors.h"
#include "signer/records/request_site.h"
#include "signer/ui/window_turn.h"

namespace {

constexpr std::chrono::seconds kDefaultAnswerTime(180);
constexpr std::chrono::seconds kDefaultCancelPause(15);

std::optional<std::chrono::seconds> secondsValue(const char* valueName) {
    const auto seconds =
        readRegistryUnsigned(RegistryRoot::CurrentUser, kHostSettingsKey, valueName);
    if (!seconds) {
        return std::nullopt;
    }
    return std::chrono::seconds(*seconds);
}

struct PromptSites {
    std::mutex mutex;
    std::set<std::string> standing;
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

PromptCancels& PromptCancels::instance() {
    static PromptCancels cancels;
    return cancels;
}

void PromptCancels::checkNotPaused(const std::string& server, std::chrono::seconds pause,
                                   Clock::time_point now) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = servers_.find(server);
    if (found == servers_.end() || !found->second.pausedAt) {
        return;
    }
    const Clock::time_point until = *found->second.pausedAt + pause;
    if (now >= until) {
        found->second.pausedAt.reset();
        return;
    }
    const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
    throw FunctionCanceled(libraryMessages.formatText("QS-007007", std::to_string(left.count())));
}

void PromptCancels::canceled(const std::string& server, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto aged = [now](Clock::time_point at) { return now - at >= kCountedWithin; };
    // A server is forgotten once its cancels have aged out and no pause
    // stands: pages must not grow the record by ever new servers.
    std::erase_if(servers_, [&aged](const auto& entry) {
        const Record& record = entry.second;
        return !record.pausedAt && (record.recent.empty() || aged(record.recent.back()));
    });
    Record& record = servers_[server];
    std::erase_if(record.recent, aged);
    record.recent.push_back(now);
    if (record.recent.size() >= static_cast<size_t>(kCancelsBeforePause)) {
        record.recent.clear();
        record.pausedAt = now;
    }
}

void PromptCancels::answered(const std::string& server) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = servers_.find(server);
    if (found != servers_.end()) {
        found->second.recent.clear();
    }
}

PromptTurn::PromptTurn()
    : site_(currentRequestSite()),
      server_(serverOf(currentRequestOrigin())),
      paused_(!currentRequestOrigin().empty()) {
    if (paused_) {
        PromptCancels::instance().checkNotPaused(server_, promptCancelPause(),
                                                 PromptCancels::Clock::now());
    }
    PromptSites& sites = promptSites();
    std::lock_guard<std::mutex> hold(sites.mutex);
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
    if (paused_) {
        PromptCancels::instance().canceled(server_, PromptCancels::Clock::now());
    }
}

void PromptTurn::answered() {
    if (paused_) {
        PromptCancels::instance().answered(server_);
    }
}
