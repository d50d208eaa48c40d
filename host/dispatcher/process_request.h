#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "host/dispatcher/host_reply.h"
#include "host/dispatcher/peer_identity.h"
#include "host/dispatcher/quolt_dispatch.h"
#include "host/dispatcher/request_dispatcher.h"
#include "host/dispatcher/request_scheduler.h"

// The dispatcher of the running host, with the host's own binding, peer test
// and update state; made on first use.
class RequestDispatcher;
class DocumentStream;
RequestDispatcher& hostDispatcher();

// Who runs the programs at the far end of the host's connections, as the
// host's dispatcher asks it; made on first use, which opens the worker's one
// socket of the kernel's socket diagnostics.
PeerIdentity& hostPeerIdentity();

// The connection a request of the module came on.
PeerConnection connectionOf(const quolt_job_t& job);

// The answer to a request of the module whose peer runs as another user, or
// could not be learned (failure), as RequestDispatcher::answerForeignPeer
// gives it. Never waits and never throws; a reply that cannot be made is
// answered with status 500.
HostReply answerForeignJob(const quolt_job_t& job, const std::exception_ptr& failure) noexcept;

// The worker's scheduler once quolt_scheduler_open made it; nullptr before
// and after. Only the event loop calls it.
RequestScheduler* hostScheduler() noexcept;

// One request of the HTTP module: the origin is reduced with originOf, the
// dispatcher runs (bodyMapped and document as dispatchRequest takes them), and anything it
// throws, or a reply with nothing in it, is logged and answered with status
// 500. Never throws.
HostReply processRequest(RequestDispatcher& dispatcher, std::string_view body,
                         std::string_view origin, std::string_view uri,
                         const PeerConnection& connection, bool hasOrigin = true,
                         bool bodyMapped = false, DocumentStream* document = nullptr,
                         std::optional<int32_t> windowCommand = std::nullopt) noexcept;

// The kind of a request: by its route under "/v1", else by the "id" of its
// body; a file-store command is window work only when its body proposes a
// folder, about which it may ask, else file work. With the kind, the command
// when it is one of the window commands (whose bodies are bounded by what
// they carry).
// bodyMapped: as routingOfBody takes it.
struct SortedRequest {
    WorkKind kind = WorkKind::kGeneral;
    std::optional<int32_t> windowCommand;
};
SortedRequest sortRequest(std::string_view body, std::string_view uri, bool bodyMapped = false);
WorkKind requestKind(std::string_view body, std::string_view uri, bool bodyMapped = false);

// The window command of a route, when it leads to one.
std::optional<int32_t> windowCommandOfRoute(std::string_view uri);

// By the URI alone, before the body is looked at: a file-store command that
// may propose a folder is general work, which reads its body and hands it on.
WorkKind kindOfRoute(std::string_view uri);

// A request whose kind is decided, run whatever kind it is of: its reply,
// or the window it left standing, or (needsWindowWork) the sign that it
// must run again as window work. Never throws.
HostReply processSortedJob(const quolt_job_t& job,
                           std::optional<int32_t> windowCommand = std::nullopt) noexcept;

// processSortedJob in the dispatcher's three steps, for a small crypto
// request that is read as it is submitted and answered as it comes back,
// so that its thread holds the crypto lane only for the library's call.
// Nothing when the request is not read ahead (its body is large, mapped or
// streamed) or could not be. Never throw; the reply follows processRequest's
// rules.
std::optional<DispatchedRequest> readJobAhead(const quolt_job_t& job) noexcept;
void callReadJob(DispatchedRequest& dispatched) noexcept;
HostReply answerReadJob(DispatchedRequest& dispatched) noexcept;

// Hands the reply to the module in memory it frees with quolt_reply_free (a
// 500 goes without a body). False, with status 500 and the failure logged,
// when the memory could not be had.
bool copyReply(const HostReply& from, quolt_reply_t* to) noexcept;

// Ends the host about one second from now, on a thread of its own: the
// master of this worker is told to quit (gracefully, so replies already
// handed to the server still go out).
void scheduleSelfTermination();
