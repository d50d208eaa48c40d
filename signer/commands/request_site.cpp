#include "signer/commands/request_site.h"

#include <utility>

namespace {

thread_local std::string requestSite;

}  // namespace

RequestSiteScope::RequestSiteScope(std::string site) : previous_(std::move(requestSite)) {
    requestSite = std::move(site);
}

RequestSiteScope::~RequestSiteScope() {
    requestSite = std::move(previous_);
}

const std::string& currentRequestSite() noexcept {
    return requestSite;
}
