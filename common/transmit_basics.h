#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/lane_slice.h"
#include "common/lasting_room.h"
#include "common/product_version.h"

// The parts of the signing library's boundary (common/transmit_types.h) that
// hold no JSON, for the files that need only these: the records that do pull
// in the whole JSON library.

// The library's version, returned by value from QS_getVersion.
struct LibraryVersion {
    int32_t major;
    int32_t minor;
    int32_t patch;
    int32_t build;
};

inline constexpr LibraryVersion kLibraryVersion{QUOLT_VERSION_MAJOR, QUOLT_VERSION_MINOR,
                                                QUOLT_VERSION_PATCH, QUOLT_VERSION_BUILD};

// Told by the library, on the request's own thread, when the request's
// command starts to wait for the user at a prompt and when it works again,
// and when long work comes to a break: the caller may let other requests by
// meanwhile.
class UserWaitObserver {
public:
    virtual void waitingForUser(bool waiting) noexcept = 0;
    // A descriptor that becomes readable once the request's caller has gone
    // (its page closed the connection): a window or prompt standing for it
    // then ends as the user's cancel would. -1 when the caller cannot go.
    // Valid until the request ends.
    virtual int callerGoneDescriptor() noexcept { return -1; }
    // Between two slices of long work, where the command holds no card or
    // store: the caller may let other requests take the crypto lane first,
    // and returns once this request's turn has come again.
    virtual void yieldLane() noexcept {}
    // Asked once the request works again, after a prompt or a break between
    // slices: false when it is to go no further (its caller has gone, or the
    // caller stops), and its command then ends as the user's cancel would.
    virtual bool mayGoOn() noexcept { return true; }
    // The bytes of the next slice of long work, asked before each: what the
    // caller's lane hashes in the time it lets one slice hold the lane on
    // this machine, or what is left of that time in a turn the request
    // began with work of its own.
    virtual std::size_t laneSliceBytes() noexcept { return kLaneSliceBytes; }

    // How a window of the request is shown. kWaited: the calling thread
    // waits for the user's answer. kLeftStanding: the window is left
    // standing and the request lets go of its thread
    // (TransmitResponse::standingWindow). kNotHere: the request does not run
    // as window work; one that comes to a window runs again as such
    // (TransmitResponse::needsWindowWork).
    enum class WindowWay { kWaited, kLeftStanding, kNotHere };
    virtual WindowWay windowWay() noexcept { return WindowWay::kWaited; }
    // Whether a window that outlives its request (the certificate window)
    // may open: not while the request's server has as many standing as it
    // may, nor while such windows fill their share of the desktop.
    virtual LastingRoom lastingWindowRoom() noexcept { return LastingRoom::kFree; }
    // Waits, the request's hold let go, until its prompt may stand: once
    // its server's own window has ended and the desktop has room. False,
    // at once, when other servers' prompts fill the desktop and many wait
    // already. promptEnded follows every true.
    virtual bool awaitPromptPlace() noexcept { return true; }
    // The same for a prompt whose request keeps the crypto lane while it
    // stands (the qzm device, half way into a key): it never waits for a
    // place, since every other request's signatures wait for it.
    virtual bool awaitPromptPlaceKeepingLane() noexcept { return awaitPromptPlace(); }
    virtual void promptEnded() noexcept {}
    // The user answered a window or prompt of the request, or its key
    // signed: its site is one the user deals with.
    virtual void userActed() noexcept {}

protected:
    ~UserWaitObserver() = default;
};

// The control panel's origin: 16 characters, shared by the panel and the
// library. Requests that carry it keep full access and skip the queue of
// pending commands.
inline constexpr std::string_view kPanelOrigin = "qs-control-panel";
static_assert(kPanelOrigin.size() == 16);

// The origin the control panel sends to the running host over HTTPS; the
// host accepts updates from it alone.
inline constexpr std::string_view kPanelHttpOrigin = "unit-http";
