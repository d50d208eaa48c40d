#pragma once

// The site of the web page whose request runs on this thread. Process-wide
// caches that outlive a session (the MESSAGE-PRO passwords) file what they
// learn under it, so that one site's secrets never serve another's pages.

#include <cstddef>
#include <string>

#include "common/transmit_basics.h"

// Marks the thread as running a request of the site until the scope ends;
// scopes nest and the inner one wins while it lasts. The origin is the
// page's own (empty for the control panel), which the dialogs name; the
// observer is told of the request's prompts.
class RequestSiteScope {
public:
    explicit RequestSiteScope(std::string site, std::string origin = {},
                              UserWaitObserver* observer = nullptr);
    ~RequestSiteScope();
    RequestSiteScope(const RequestSiteScope&) = delete;
    RequestSiteScope& operator=(const RequestSiteScope&) = delete;

    // True once noteUserActed was called inside the scope.
    bool userActed() const noexcept { return userActed_; }

private:
    friend void noteUserActed() noexcept;

    bool userActed_ = false;
    std::string site_;
    std::string origin_;
    const std::string* previous_;
    const std::string* previousOrigin_;
    UserWaitObserver* previousObserver_;
    RequestSiteScope* previousScope_;
};

// The site of the request running on this thread; empty outside a request.
const std::string& currentRequestSite() noexcept;
// The web origin of the request running on this thread; empty outside a
// request and for the control panel.
const std::string& currentRequestOrigin() noexcept;
// Tells whoever runs the request on this thread that its command waits for
// the user at a prompt (true) or works again (false); nothing outside a
// request or when nobody asked.
void tellWaitingForUser(bool waiting) noexcept;
// Tells whoever runs the request on this thread that its command is between
// two slices of long work (lane_slices.h): other requests may take the
// crypto lane first, and the call returns once this one's turn has come
// again. Nothing outside a request or when nobody asked.
void yieldCryptoLane() noexcept;
// The bytes of one slice of long work of the request running on this
// thread, as whoever runs it says; kLaneSliceBytes outside a request or when
// nobody asked. Never 0.
std::size_t laneSliceBytes() noexcept;
// Whether the request running on this thread may go on after a prompt or a
// break between slices; true outside a request or when nobody asked.
bool requestMayGoOn() noexcept;
// A descriptor that becomes readable once the caller of the request running
// on this thread has gone; -1 outside a request or when its caller cannot go.
int callerGoneDescriptor() noexcept;

// What whoever runs the request on this thread says of its windows and
// prompts (UserWaitObserver); outside a request, or when nobody asked: the
// thread waits for every window, and every prompt may show.
UserWaitObserver::WindowWay currentWindowWay() noexcept;
LastingRoom lastingWindowRoom() noexcept;
bool awaitPromptPlace() noexcept;
// The same for a prompt whose command keeps the crypto lane while it stands.
bool awaitPromptPlaceKeepingLane() noexcept;
void promptEnded() noexcept;
// The user answered a prompt or window of the request running on this
// thread, or its key signed: something no page can do on its own, which the
// session table weighs when it must make room, and whoever runs the request
// is told of.
void noteUserActed() noexcept;
