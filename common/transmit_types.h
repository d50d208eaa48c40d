#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/basic_exception.h"
#include "common/lasting_room.h"
#include "common/product_version.h"

// The records that cross the signing library's boundary. The library, the
// host program and the control panel are built from this one definition and
// pass the records as live objects: texts and JSON values that the library
// stores into a response are released by the caller, so all three must use
// the same standard library and JSON types.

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

// One request, built and owned by the caller.
struct TransmitRequest {
    // 0: take the id from route. The library writes the id it resolved here.
    int32_t commandId = 0;
    nlohmann::json params;
    std::string sessionId;
    // The origin the caller speaks for: a web page's origin from the host
    // program, kPanelOrigin from the control panel.
    std::string origin;
    // Commands the threat-detector module runs before this request.
    std::vector<int32_t> detectorCommandIds;
    // A route of the route table, read only when commandId is 0.
    std::string route;
    // Whom to tell of the command's prompts; nobody when null.
    UserWaitObserver* userWaitObserver = nullptr;
    // Not 0: finish the request whose window stood under this token
    // (TransmitResponse::standingToken); nothing else of the request is read
    // but its origin.
    uint64_t windowToFinish = 0;

    // Looks route up and stores its id in commandId; throws UnknownCommand
    // (status 201), leaving commandId 0, for a route the table lacks.
    void resolveCommandId();
};

// One answer, built and owned by the caller with error at status 0.
struct TransmitResponse {
    nlohmann::json result;
    BasicException error;
    // The threat-detector module's answer; empty when it did not run.
    std::string detectorOutput;
    // What the page should know of a result that succeeded yet falls short
    // (a signature that names no certificate): "code" and "message", or null.
    nlohmann::json warning;
    // A window the request left standing, its command not yet done
    // (UserWaitObserver::WindowWay::kLeftStanding): a descriptor, readable
    // once the window answered or ended, which stays the library's. Call
    // transmit again with windowToFinish = standingToken once it is
    // readable, after standingFor, or when the request's caller has gone.
    // -1: none.
    int standingWindow = -1;
    uint64_t standingToken = 0;
    std::chrono::milliseconds standingFor{0};
    // A window that stays after the answer (the certificate window): the
    // caller owns this descriptor, which hangs up when the user closes the
    // window. -1: none.
    int lastingWindow = -1;
    // The request came to a window while not running as window work: run it
    // again as such.
    bool needsWindowWork = false;
};

// The control panel's origin: 16 characters, shared by the panel and the
// library. Requests that carry it keep full access and skip the queue of
// pending commands.
inline constexpr std::string_view kPanelOrigin = "qs-control-panel";
static_assert(kPanelOrigin.size() == 16);

// The origin the control panel sends to the running host over HTTPS; the
// host accepts updates from it alone.
inline constexpr std::string_view kPanelHttpOrigin = "unit-http";

// The signatures of the two exports, for callers that load the library.
using QSGetVersionFunction = LibraryVersion (*)();
using TransmitFunction = int32_t (*)(TransmitRequest* request, TransmitResponse* response);
inline constexpr const char* kGetVersionSymbol = "QS_getVersion";
inline constexpr const char* kTransmitSymbol = "transmit";
