/*
 * Keeps, per thread, the innermost request scope with its site, origin and observer, so that code
 * deep inside a command can ask about its request without being handed it. A scope saves the four
 * pointers it finds and puts them back when it ends, so scopes must end on the thread that opened
 * them, in reverse order. The free functions pass the question to the observer, or give a default
 * when there is none.
 */
#include "signer/records/request_site.h"

#include <utility>

#include "common/transmit_types.h"

namespace {

// A plain pointer: a thread-local with a destructor would be registered for
// the thread's exit, which can come after the library has been unloaded.
thread_local const std::string* requestSite = nullptr;
thread_local const std::string* requestOrigin = nullptr;
thread_local UserWaitObserver* requestObserver = nullptr;
thread_local RequestSiteScope* requestScope = nullptr;

const std::string noSite;

}  // namespace

RequestSiteScope::RequestSiteScope(std::string site, std::string origin, UserWaitObserver* observer)
    : site_(std::move(site)),
      origin_(std::move(origin)),
      previous_(requestSite),
      previousOrigin_(requestOrigin),
      previousObserver_(requestObserver),
      previousScope_(requestScope) {
    requestSite = &site_;
    requestOrigin = &origin_;
    // Set even when null: an inner scope opened without an observer hides the outer one's until it
    // ends.
    requestObserver = observer;
    requestScope = this;
}

RequestSiteScope::~RequestSiteScope() {
    requestSite = previous_;
    requestOrigin = previousOrigin_;
    requestObserver = previousObserver_;
    requestScope = previousScope_;
}

UserWaitObserver::WindowWay currentWindowWay() noexcept {
    return requestObserver != nullptr ? requestObserver->windowWay()
                                      : UserWaitObserver::WindowWay::kWaited;
}

LastingRoom lastingWindowRoom() noexcept {
    return requestObserver != nullptr ? requestObserver->lastingWindowRoom() : LastingRoom::kFree;
}

bool awaitPromptPlace() noexcept {
    return requestObserver == nullptr || requestObserver->awaitPromptPlace();
}

bool awaitPromptPlaceKeepingLane() noexcept {
    return requestObserver == nullptr || requestObserver->awaitPromptPlaceKeepingLane();
}

void promptEnded() noexcept {
    if (requestObserver != nullptr) {
        requestObserver->promptEnded();
    }
}

int callerGoneDescriptor() noexcept {
    return requestObserver != nullptr ? requestObserver->callerGoneDescriptor() : -1;
}

void noteUserActed() noexcept {
    if (requestScope != nullptr) {
        // Marks the innermost scope only; an enclosing scope's userActed() stays as it was.
        requestScope->userActed_ = true;
    }
    if (requestObserver != nullptr) {
        requestObserver->userActed();
    }
}

void tellWaitingForUser(bool waiting) noexcept {
    if (requestObserver != nullptr) {
        requestObserver->waitingForUser(waiting);
    }
}

void yieldCryptoLane() noexcept {
    if (requestObserver != nullptr) {
        requestObserver->yieldLane();
    }
}

std::size_t laneSliceBytes() noexcept {
    const std::size_t bytes =
        requestObserver != nullptr ? requestObserver->laneSliceBytes() : kLaneSliceBytes;
    // An observer's 0 becomes kLaneSliceBytes, since work cut into slices of 0 bytes would never
    // advance.
    return bytes > 0 ? bytes : kLaneSliceBytes;
}

bool requestMayGoOn() noexcept {
    return requestObserver == nullptr || requestObserver->mayGoOn();
}

// The reference points into the scope's own string, so a caller that keeps the site past the scope
// must copy it.
const std::string& currentRequestSite() noexcept {
    return requestSite != nullptr ? *requestSite : noSite;
}

const std::string& currentRequestOrigin() noexcept {
    return requestOrigin != nullptr ? *requestOrigin : noSite;
}
