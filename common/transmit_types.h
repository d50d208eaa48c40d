#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/basic_exception.h"
#include "common/transmit_basics.h"

// The records that cross the signing library's boundary. The library, the
// host program and the control panel are built from this one definition and
// pass the records as live objects: texts and JSON values that the library
// stores into a response are released by the caller, so all three must use
// the same standard library and JSON types.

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
    // Members of params the caller kept out of them and lends in place, by
    // name: views into the caller's memory, which stay valid until the
    // request is done, its standing window finished included. A command
    // reads a lent text where it would read that member, and only when it
    // needs it: the host lends a save's "data", which waits at its window in
    // the body's file until the user chose where it goes.
    std::map<std::string, std::string_view, std::less<>> lentTexts;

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

// The signatures of the two exports, for callers that load the library.
using QSGetVersionFunction = LibraryVersion (*)();
using TransmitFunction = int32_t (*)(TransmitRequest* request, TransmitResponse* response);
inline constexpr const char* kGetVersionSymbol = "QS_getVersion";
inline constexpr const char* kTransmitSymbol = "transmit";
