#include "signer/commands/request_site.h"

#include <utility>

namespace {

// A plain pointer: a thread-local with a destructor would be registered for
// the thread's exit, which can come after the library has been unloaded.
thread_local const std::string* requestSite = nullptr;

const std::string noSite;

}  // namespace

RequestSiteScope::RequestSiteScope(std::string site)
    : site_(std::move(site)), previous_(requestSite) {
    requestSite = &site_;
}

RequestSiteScope::~RequestSiteScope() {
    requestSite = previous_;
}

const std::string& currentRequestSite() noexcept {
    return requestSite != nullptr ? *requestSite : noSite;
}
