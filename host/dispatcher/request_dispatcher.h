#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "host/dispatcher/document_stream.h"
#include "host/dispatcher/host_reply.h"
#include "host/dispatcher/large_params.h"
#include "host/dispatcher/peer_identity.h"
#include "host/dispatcher/signer_binding.h"
#include "host/dispatcher/spool_account.h"
#include "host/dispatcher/update_gate.h"
#include "host/update/update_installer.h"

// The answer to a request refused because its server (serverOf) has too many
// requests waiting already.
HostReply tooManyWaitingReply();
// The answer to a window request refused because the bodies waiting at
// windows (its server's, or all servers') would pass their bound.
HostReply windowBytesFullReply();
// The answer to a body refused before it is read: the disk's free space at
// its floor (HTTP 507) or the bodies kept on disk at their total (HTTP 503).
HostReply spoolRefusedReply(SpoolRefusal why);

// One request on its way through the dispatcher: read (the refusals and the
// body), then the library's call, then the reply, each step on whichever
// thread the caller likes. Only the call needs the signing library's turn.
struct DispatchedRequest {
    enum class Step {
        // Read: the library is to be called.
        kToCall,
        // The library answered, or a refusal or error stands in response:
        // the JSON reply is to be made.
        kToAnswer,
        // reply is complete as it is (the browser-setup page, the host's
        // end, a window that stands or needs window work).
        kAnswered,
    };
    Step step = Step::kToAnswer;
    TransmitRequest request;
    TransmitResponse response;
    HostReply reply;
    std::string replySessionId;
    // The texts cut out of the body, read in place by an update (views into
    // the body, which lives as long as the request).
    CutBody cut;
    // What a text lent to the library is read from when it is not the body:
    // a save's data unescaped into a file, which goes with the last holder.
    std::shared_ptr<const void> lentFile;
};

// Decides what one request gets: the refusals (an update under way, a
// browser of another user, a forbidden origin), the browser-setup page, an
// update, or the signing library's answer.
class RequestDispatcher {
public:
    RequestDispatcher(PeerIdentity& identity, SignerBinding& signer, UpdateInstaller& installer,
                      UpdateGate& gate)
        : identity_(identity), signer_(signer), installer_(installer), gate_(gate) {}

    // origin is already reduced by originOf; hasOrigin is false for a POST
    // that carried neither "Origin" nor "Referer", which no site's page
    // sends: it is refused as a forbidden origin. Never throws for a failure
    // of the request itself; a reply that cannot be serialized throws.
    // bodyMapped: the body is a private, read-only mapping of a file, whose
    // pages of a large text are dropped once the text is decoded or copied.
    // document: the stream that read the body as it arrived, when there was
    // one (its left-out text is taken from there).
    // windowCommand: the window command the request was sorted to (by its
    // route, or by the "id" of its body), whose body is bounded by what the
    // command carries (window_bounds.h): a larger one is answered with HTTP
    // 413 before it is parsed.
    HostReply dispatchRequest(std::string_view body, std::string_view origin,
                              const PeerConnection& connection, std::string_view uri,
                              bool hasOrigin = true, bool bodyMapped = false,
                              DocumentStream* document = nullptr,
                              std::optional<int32_t> windowCommand = std::nullopt);

    // Whether sessionId names a session of origin's site (origin reduced by
    // originOf), as the library answers a ping. Runs on the server's event
    // loop, so it never waits: while an update installs, or before the
    // library is loaded (no session can exist then), the answer is no
    // without asking. Never throws.
    bool sessionReachable(std::string_view sessionId, std::string_view origin) noexcept;

    // dispatchRequest in its three steps (same arguments), each of which
    // never throws for a failure of the request itself; answer throws only
    // for a reply that cannot be serialized. The body must outlive the call.
    DispatchedRequest readRequest(std::string_view body, std::string_view origin,
                                  const PeerConnection& connection, std::string_view uri,
                                  bool hasOrigin = true, bool bodyMapped = false,
                                  DocumentStream* document = nullptr,
                                  std::optional<int32_t> windowCommand = std::nullopt);
    void call(DispatchedRequest& dispatched);
    HostReply answer(DispatchedRequest& dispatched);
    // readRequest for the server's event loop, which must never wait: while
    // an update holds the gate, or has been installed, or while the peer is
    // not known without waiting, nothing is read and the request is left to
    // readRequest on its own thread.
    std::optional<DispatchedRequest> readRequestWithoutWaiting(std::string_view body,
                                                               std::string_view origin,
                                                               const PeerConnection& connection,
                                                               std::string_view uri,
                                                               bool hasOrigin);

    // The answer to a request whose peer runs as another user, or whose
    // peer could not be learned (failure, the exception that said so), as
    // readRequest gives it: the browser-setup page's text for another user,
    // else the refusal or the failure. Never waits and never calls the
    // library, so that the event loop answers such a request before it is
    // queued. Throws only for a reply that cannot be serialized.
    HostReply answerForeignPeer(std::string_view body, std::string_view origin,
                                std::string_view uri, bool hasOrigin,
                                const std::exception_ptr& failure = nullptr);

    // The reply of a request whose window stood (HostReply::standing).
    // Never throws for a failure of the request itself.
    HostReply finishStanding(const StandingWindow& standing);

private:
    // readRequest once the request has passed the update gate; the peer is
    // asked unless knownSameUser says already.
    DispatchedRequest readPassed(std::string_view body, std::string_view origin,
                                 const PeerConnection& connection, std::string_view uri,
                                 bool hasOrigin, bool bodyMapped, DocumentStream* document,
                                 std::optional<int32_t> windowCommand,
                                 std::optional<bool> knownSameUser = std::nullopt);
    // The browser-setup page, answered to any user (true), and the refusal
    // of any other request of another user's program (thrown).
    bool answeredForPeer(DispatchedRequest& dispatched, bool sameUser, std::string_view body,
                         std::string_view origin, std::string_view uri, bool hasOrigin);
    // Frees the request's params once the archive is decoded: an update
    // archive is large, and its hex text is twice that.
    void install(TransmitRequest& request, const CutBody& cut, HostReply& reply);
    // False when an update was installed meanwhile and the library was not
    // called.
    bool callLibrary(TransmitRequest& request, TransmitResponse& response,
                     std::string& replySessionId);
    // Reads the request past the host's refusals; throws them.
    void readAllowed(DispatchedRequest& dispatched, std::string_view body, std::string_view origin,
                     std::string_view uri, bool bodyMapped, DocumentStream* document,
                     std::optional<int32_t> windowCommand);

    PeerIdentity& identity_;
    SignerBinding& signer_;
    UpdateInstaller& installer_;
    UpdateGate& gate_;
};
