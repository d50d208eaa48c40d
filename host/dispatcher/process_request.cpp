#include "host/dispatcher/process_request.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <optional>
#include <thread>

#include "common/crash/crash_handler.h"
#include "common/error_log.h"
#include "common/host_settings.h"
#include "common/routes.h"
#include "common/site.h"
#include "host/dispatcher/document_stream.h"
#include "host/dispatcher/host_transmit_request.h"
#include "host/dispatcher/origin_rules.h"
#include "host/dispatcher/quolt_dispatch.h"
#include "host/dispatcher/request_dispatcher.h"
#include "host/dispatcher/window_bounds.h"
#include "host/update/signed_update_installer.h"
#include "platform/dialog-channel/ending_notice.h"
#include "platform/process/process_list.h"

namespace {

// glibc keeps freed memory of a big request in the worker's heap; above this
// size it is handed back to the system after the request.
constexpr size_t kTrimAfterBodyBytes = 4 * 1024 * 1024;
// A signature's body is read as it arrives from this size on: below it, the
// thread that hashes would cost more than the overlap gains.
constexpr uint64_t kStreamFromBodyBytes = 256 * 1024;

// A crypto request is read on the event loop as it is submitted up to this
// size of body: the loop's time grows with it, and a large body is read on
// the request's own thread, off the loop.
constexpr size_t kReadAheadBodyBytes = 16 * 1024;
// Blocks from the size of a large body on are mapped on their own and go
// back to the system when freed, so a document's buffers never stay behind.
// Fixed, because glibc otherwise raises the mapping threshold to the largest
// block freed (up to 32 MiB), and a document's buffers then come from the
// pool threads' arenas and stay there.
constexpr int kOwnMappingBytes = static_cast<int>(kTrimAfterBodyBytes);
// Free memory at the top of a heap is kept up to this size. glibc's default
// (128 KiB, which also stays in force once the mapping threshold is set)
// gives the pages of every small request back and faults them in again on
// the next one: a madvise with its TLB shoot-downs across the worker's
// threads, then a fault per page. Twice the mapping threshold: what stays is
// at most a few blocks below that threshold per arena.
constexpr int kKeptHeapTopBytes = 2 * kOwnMappingBytes;

void terminateSelf() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const pid_t parent = ::getppid();
    // A worker's parent is its master, which ends the workers with it; a host
    // run without a master process ends itself.
    const bool parentIsMaster =
        parent > 1 && detector::processName(static_cast<uint32_t>(parent)) ==
                          detector::processName(static_cast<uint32_t>(::getpid()));
    ::kill(parentIsMaster ? parent : ::getpid(), SIGQUIT);
}

// nginx's prefix without its closing "/".
std::string folderOf(quolt_text_t prefix) {
    std::string folder(prefix.data, prefix.len);
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

// processRequest's rule for a reply with nothing in it.
HostReply unlessEmpty(HostReply reply) {
    if (reply.body.empty() && reply.standing.descriptor < 0 && !reply.needsWindowWork) {
        writeErrorLog("source empty");
        return HostReply{host_status::kServerError, {}};
    }
    return reply;
}

}  // namespace

PeerConnection connectionOf(const quolt_job_t& job) {
    return PeerConnection{detector::SocketAddress::fromSockaddr(job.peer, job.peer_len),
                          detector::SocketAddress::fromSockaddr(job.local, job.local_len),
                          job.connection_number};
}

PeerIdentity& hostPeerIdentity() {
    static SocketOwnerIdentity identity;
    return identity;
}

RequestDispatcher& hostDispatcher() {
    PeerIdentity& identity = hostPeerIdentity();
    static LibraryFileBinding binding;
    static SignedUpdateInstaller installer(std::string(),
                                           std::make_shared<ProcessHandOver>(getHostFolder()));
    static UpdateGate gate;
    static RequestDispatcher dispatcher(identity, binding, installer, gate);
    return dispatcher;
}

HostReply processRequest(RequestDispatcher& dispatcher, std::string_view body,
                         std::string_view origin, std::string_view uri,
                         const PeerConnection& connection, bool hasOrigin, bool bodyMapped,
                         DocumentStream* document, std::optional<int32_t> windowCommand) noexcept {
    HostReply reply;
    try {
        reply = dispatcher.dispatchRequest(body, originOf(origin), connection, uri, hasOrigin,
                                           bodyMapped, document, windowCommand);
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        return HostReply{host_status::kServerError, {}};
    } catch (...) {
        writeErrorLog("transmit error");
        return HostReply{host_status::kServerError, {}};
    }
    return unlessEmpty(std::move(reply));
}

namespace {

// A window stands only where the command shows one for certain, or where a
// file-store command is given a folder it may ask about; run as general work
// such a command would hold one of the few threads every site shares, and so
// would file-store work, which may read or write large files.
WorkKind kindOfCommand(std::optional<int32_t> id, bool proposesFolder) {
    if (!id) {
        return WorkKind::kGeneral;
    }
    if (routes::isCryptoProviderCommand(*id)) {
        return WorkKind::kCrypto;
    }
    const bool mayStandAtAWindow =
        routes::isWindowCommand(*id) || (routes::asksOnlyForAProposedFolder(*id) && proposesFolder);
    if (mayStandAtAWindow) {
        return WorkKind::kWindows;
    }
    return routes::isFileStoreCommand(*id) ? WorkKind::kFiles : WorkKind::kGeneral;
}

std::optional<int32_t> routeCommandId(std::string_view uri) {
    const auto route = routes::withoutVersionPrefix(uri);
    return route ? routes::findCommandId(*route) : std::nullopt;
}

}  // namespace

WorkKind kindOfRoute(std::string_view uri) {
    const auto id = routeCommandId(uri);
    if (id && routes::asksOnlyForAProposedFolder(*id)) {
        return WorkKind::kGeneral;
    }
    return kindOfCommand(id, false);
}

SortedRequest sortRequest(std::string_view body, std::string_view uri, bool bodyMapped) {
    std::optional<int32_t> id;
    bool proposesFolder = false;
    if (uri.starts_with(routes::kVersionPrefix)) {
        id = routeCommandId(uri);
        const bool readBody =
            id && routes::asksOnlyForAProposedFolder(*id) && mayProposeFolder(body);
        proposesFolder = readBody && routingOfBody(body, bodyMapped).proposesFolder;
    } else {
        const BodyRouting routing = routingOfBody(body, bodyMapped);
        id = routing.commandId;
        proposesFolder = routing.proposesFolder;
    }
    SortedRequest sorted{kindOfCommand(id, proposesFolder), std::nullopt};
    if (id && routes::isWindowCommand(*id)) {
        sorted.windowCommand = id;
    }
    return sorted;
}

WorkKind requestKind(std::string_view body, std::string_view uri, bool bodyMapped) {
    return sortRequest(body, uri, bodyMapped).kind;
}

std::optional<int32_t> windowCommandOfRoute(std::string_view uri) {
    const auto id = routeCommandId(uri);
    return id && routes::isWindowCommand(*id) ? id : std::nullopt;
}

bool copyReply(const HostReply& from, quolt_reply_t* to) noexcept {
    to->status = from.status;
    to->body = nullptr;
    to->len = 0;
    if (from.status == host_status::kServerError) {
        return true;
    }
    to->body = static_cast<char*>(std::malloc(from.body.size()));
    if (to->body == nullptr) {
        writeErrorLog("reply allocation failed");
        to->status = host_status::kServerError;
        return false;
    }
    std::memcpy(to->body, from.body.data(), from.body.size());
    to->len = from.body.size();
    return true;
}

void scheduleSelfTermination() {
    try {
        std::thread(terminateSelf).detach();
    } catch (const std::exception&) {
        // Without a thread the host cannot wait for the reply to leave; it
        // stays up, and the next request is refused the same way.
        writeErrorLog("self-termination thread failed");
    }
}

std::optional<DispatchedRequest> readJobAhead(const quolt_job_t& job) noexcept {
    if (job.body.len > kReadAheadBodyBytes || job.body_mapped != 0 || job.document != nullptr) {
        return std::nullopt;
    }
    try {
        const std::string_view origin(job.origin.data, job.origin.len);
        return hostDispatcher().readRequestWithoutWaiting(
            std::string_view(job.body.data, job.body.len), originOf(origin), connectionOf(job),
            std::string_view(job.uri.data, job.uri.len), job.origin.data != nullptr);
    } catch (...) {
        // Read again, with the same outcome reported, on the request's thread.
        return std::nullopt;
    }
}

HostReply answerForeignJob(const quolt_job_t& job, const std::exception_ptr& failure) noexcept {
    try {
        return unlessEmpty(hostDispatcher().answerForeignPeer(
            std::string_view(job.body.data, job.body.len),
            originOf(std::string_view(job.origin.data, job.origin.len)),
            std::string_view(job.uri.data, job.uri.len), job.origin.data != nullptr, failure));
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
    } catch (...) {
        writeErrorLog("transmit error");
    }
    return HostReply{host_status::kServerError, {}};
}

void callReadJob(DispatchedRequest& dispatched) noexcept {
    try {
        hostDispatcher().call(dispatched);
    } catch (...) {
        writeErrorLog("transmit error");
        dispatched.reply = HostReply{host_status::kServerError, {}};
        dispatched.step = DispatchedRequest::Step::kAnswered;
    }
}

HostReply answerReadJob(DispatchedRequest& dispatched) noexcept {
    try {
        return unlessEmpty(hostDispatcher().answer(dispatched));
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
    } catch (...) {
        writeErrorLog("transmit error");
    }
    return HostReply{host_status::kServerError, {}};
}

HostReply processSortedJob(const quolt_job_t& job, std::optional<int32_t> windowCommand) noexcept {
    const PeerConnection connection = connectionOf(job);
    HostReply reply;
    try {
        reply = processRequest(hostDispatcher(), std::string_view(job.body.data, job.body.len),
                               std::string_view(job.origin.data, job.origin.len),
                               std::string_view(job.uri.data, job.uri.len), connection,
                               job.origin.data != nullptr, job.body_mapped != 0,
                               job.document != nullptr ? &job.document->stream : nullptr,
                               windowCommand);
    } catch (...) {
        writeErrorLog("transmit error");
        reply = HostReply{host_status::kServerError, {}};
    }
    // A stream that kept nothing (a ping's) left no document's buffers.
    const bool keptDocument = job.document != nullptr && !job.document->stream.keepsNothing();
    if (job.body.len >= kTrimAfterBodyBytes || keptDocument) {
        ::malloc_trim(0);
    }
    return reply;
}

extern "C" {

quolt_document_stream_t* quolt_document_stream_open(quolt_text_t uri, quolt_text_t origin,
                                                    uint64_t bodyLength) {
    const auto command = routeCommandId(std::string_view(uri.data, uri.len));
    if (bodyLength < kStreamFromBodyBytes || origin.data == nullptr ||
        (command != command_id::kSign && command != command_id::kPing)) {
        return nullptr;
    }
    try {
        if (command == command_id::kPing) {
            // A ping reads nothing of its params: its body takes the
            // signature's road, and its document is left behind unread.
            return new quolt_document_stream_t(static_cast<size_t>(bodyLength), nullptr,
                                               DocumentLane{}, DocumentStream::Keeping::kNothing);
        }
        const std::string_view sentOrigin(origin.data, origin.len);
        auto sessionExists = [caller = originOf(sentOrigin)](std::string_view sessionId) {
            return hostDispatcher().sessionReachable(sessionId, caller);
        };
        return new quolt_document_stream_t(static_cast<size_t>(bodyLength),
                                           std::move(sessionExists),
                                           DocumentLane{hostScheduler(), serverOf(sentOrigin)});
    } catch (const std::exception&) {
        return nullptr;
    }
}

int quolt_document_stream_feed(quolt_document_stream_t* stream, quolt_text_t piece, int last,
                               quolt_body_cut_t* cut) {
    try {
        const BodyPieceCut made =
            stream->stream.feed(std::string_view(piece.data, piece.len), last != 0);
        cut->drop_begin = made.dropBegin;
        cut->drop_end = made.dropEnd;
        cut->restore = quolt_text_t{made.restore.data(), made.restore.size()};
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

void quolt_document_stream_close(quolt_document_stream_t* stream) {
    delete stream;
}

uint64_t quolt_body_limit(quolt_text_t uri) {
    try {
        const auto id = windowCommandOfRoute(std::string_view(uri.data, uri.len));
        return id ? windowBodyLimit(*id) : 0;
    } catch (...) {
        return 0;
    }
}

void quolt_reply_free(quolt_reply_t* reply) {
    std::free(reply->body);
    reply->body = nullptr;
    reply->len = 0;
}

void quolt_schedule_self_termination(void) {
    scheduleSelfTermination();
}

void quolt_install_crash_handler(quolt_text_t host_folder) {
    installHostCrashHandler(folderOf(host_folder));
}

void quolt_recover_interrupted_update(quolt_text_t host_folder) {
    try {
        const std::string folder = folderOf(host_folder);
        SignedUpdateInstaller(folder, std::make_shared<ProcessHandOver>(folder))
            .recoverInterruptedUpdate();
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
    } catch (...) {
        writeErrorLog("update recovery failed");
    }
}

void quolt_tune_worker_memory(void) {
    // Both are set before any request runs; a refusal only costs speed.
    (void)::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    (void)::mallopt(M_TRIM_THRESHOLD, kKeptHeapTopBytes);
}

void quolt_prepare_thread(void) {
    prepareThreadForCrashes();
}

void quolt_open_ending_notice(void) {
    dialogs::openEndingNotice();
}

void quolt_announce_ending(void) {
    dialogs::announceEnding();
}
}
