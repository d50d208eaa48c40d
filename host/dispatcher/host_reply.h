#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/basic_exception.h"
#include "common/shared_codes.h"

// A window a request left standing, its reply not yet made: the request is
// finished (RequestDispatcher::finishStanding) once the window's descriptor
// is readable, after answerTime, or when its client has gone.
struct StandingWindow {
    int descriptor = -1;
    uint64_t token = 0;
    std::chrono::milliseconds answerTime{0};
    // The "sessionId" of the reply to come.
    std::string sessionId;
    // What the library reads in place once the window has answered, when it
    // is not the body (DispatchedRequest::lentFile): kept until the request
    // is finished.
    std::shared_ptr<const void> lentFile;
};

// What the dispatcher hands back to the HTTP module for one request.
struct HostReply {
    HostReply() = default;
    HostReply(int replyStatus, std::string replyBody)
        : status(replyStatus), body(std::move(replyBody)) {}

    // The HTTP status (200 or 403), or kStatusEndAfterReply: send the body with
    // HTTP 200 and then end the host.
    int status = 200;
    // A JSON document, or the plain text of the browser-setup page.
    std::string body;
    // No reply yet: the request's window stands.
    StandingWindow standing;
    // A window that stays after the reply (a certificate window): its
    // descriptor, which hangs up when the user closes it, now the caller's.
    // -1: none.
    int lastingWindow = -1;
    // No reply: the request came to a window outside window work and runs
    // again as such.
    bool needsWindowWork = false;
};

namespace host_status {
inline constexpr int kOk = 200;
inline constexpr int kForbidden = 403;
inline constexpr int kTooLarge = 413;
inline constexpr int kServerError = 500;
inline constexpr int kEndAfterReply = 102;
}  // namespace host_status

// A refusal that the host answers with HTTP 403.
class CommandIsForbidden : public BasicException {
public:
    CommandIsForbidden(std::string_view message, uint16_t code) : BasicException(code, message) {}
};

// A body beyond what its window command carries (window_bounds.h), which the
// host answers with HTTP 413 as the server answers a body beyond its bound.
class BodyTooLarge : public BasicException {
public:
    BodyTooLarge();
};
