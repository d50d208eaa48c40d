#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "signer/commands/abstract_command.h"
#include "signer/commands/session.h"

// A request whose window stands while its thread went back to whoever runs
// requests: its command, half done, and its session, marked busy so that it
// neither expires nor is dropped while the user looks at the window.
struct StandingRequest {
    std::unique_ptr<AbstractCommand> command;
    std::shared_ptr<Session> session;
    std::unique_ptr<Session::RequestMark> running;
    std::string site;
    std::string origin;
};

// The process's standing requests, each under a token of its own that its
// caller finishes it by (TransmitRequest::windowToFinish). Tokens are never
// reused, so a token finished once finds nothing again.
class StandingRequests {
public:
    static StandingRequests& instance();

    uint64_t add(StandingRequest request);
    std::optional<StandingRequest> take(uint64_t token);

private:
    std::mutex mutex_;
    uint64_t last_ = 0;
    std::map<uint64_t, StandingRequest> standing_;
};
