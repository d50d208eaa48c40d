#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/basic_exception.h"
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
