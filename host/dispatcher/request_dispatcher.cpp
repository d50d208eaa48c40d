#include "host/dispatcher/request_dispatcher.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "common/code_pages.h"
#include "common/command_params.h"
#include "common/error_log.h"
#include "common/host_settings.h"
#include "common/json_keys.h"
#include "common/message_catalog.h"
#include "common/request_limits.h"
#include "common/routes.h"
#include "common/site.h"
#include "common/transmit_types.h"
#include "host/dispatcher/document_text.h"
#include "host/dispatcher/host_transmit_request.h"
#include "host/dispatcher/origin_rules.h"
#include "host/dispatcher/read_breaks.h"
#include "host/dispatcher/reply_writer.h"
#include "host/dispatcher/request_scheduler.h"
#include "host/dispatcher/unescaped_text.h"
#include "host/dispatcher/window_bounds.h"

namespace {

using nlohmann::json;

constexpr const char* kArchiveParam = "archive";
constexpr const char* kSignatureParam = "sign";
// The data a save writes once the user chose its file.
constexpr const char* kSaveDataParam = "data";
// The data a digest hashes.
constexpr const char* kDigestDataParam = "data";
constexpr const char* kDefaultUpdateEncoding = "hex";
// The signing commands' own default.
constexpr const char* kDefaultSignEncoding = "hex";
constexpr auto kUpdateWaitStep = std::chrono::milliseconds(500);
// The update's texts and the document are read in place, and any other
// parameter text from kLongText on is copied out of the body rather than
// parsed, whatever the route: the JSON parser builds a text a character at
// a time, which costs a small signature's request more than the rest of its
// way through the host.
constexpr size_t kLongText = 256;

// The encoding a cut text is decoded with: the request's "format", else the
// command's default; the JSON library's type error when it is no text.
std::string byteFormatOf(const nlohmann::json& params, const char* defaultFormat) {
    return params.value(jsonkey::byte_format::kFormat, std::string(defaultFormat));
}

// An update parameter: read in place when it was cut out of the body, with
// the same rules as any other bytes parameter.
Bytes updateBytesParam(const nlohmann::json& params, const CutBody& cut, std::string_view key) {
    const auto value = cut.values.find(key);
    if (value == cut.values.end()) {
        return getBytesParam(params, key, kDefaultUpdateEncoding, false);
    }
    Bytes bytes = decodeBytes(value->second, byteFormatOf(params, kDefaultUpdateEncoding));
    if (bytes.empty()) {
        throw EmptyData();
    }
    return bytes;
}

// A document to sign cut out of the body is decoded here, straight from
// the body into the one buffer the library signs: parsed as JSON it would be
// a text of twice its size, copied again before decoding. False when the
// request is anything else, or when the text does not decode, so that the
// library meets the text and answers as it would for any other.
// A document that arrived as a stream comes with the digest the stream
// computed, for the library to take in place of hashing it again.
bool handOverCutDocument(TransmitRequest& request, CutBody& cut, bool releaseText,
                         DocumentStream* streamed) {
    const auto document = cut.values.find(jsonkey::cms_sign::kDataForSign);
    if (request.commandId != command_id::kSign || cut.values.size() != 1 ||
        document == cut.values.end()) {
        return false;
    }
    try {
        const std::string format = byteFormatOf(request.params, kDefaultSignEncoding);
        const bool hex = format == jsonkey::byte_format::kHex;
        if (streamed != nullptr && !hex) {
            return false;
        }
        json digest;
        if (streamed != nullptr) {
            namespace key = jsonkey::lent_digest;
            digest = {{key::kAlgorithm, DocumentStream::kDigestAlgorithmOid},
                      {key::kParamSet, DocumentStream::kDigestParamsOid},
                      {key::kValue, json::binary(streamed->digest())}};
        }
        Bytes bytes = streamed != nullptr ? streamed->takeBytes()
                      : hex && cut.hexBytes
                          ? std::move(*cut.hexBytes)
                          : decodeDocumentText(document->second, format, releaseText);
        if (bytes.empty()) {
            return false;
        }
        request.params[std::string(jsonkey::cms_sign::kDataForSign)] =
            json::binary(std::move(bytes));
        if (!digest.is_null()) {
            request.params[std::string(jsonkey::lent_digest::kMember)] = std::move(digest);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A digest's data decoded by the scan of the body goes to the library as its
// bytes: given back as its text, it would be decoded by the library in one
// piece, on the lane, before its first slice of hashing. False when the
// request is anything else, or the page asked for another format, so that
// the library meets the text as before.
bool handOverDigestData(TransmitRequest& request, CutBody& cut) {
    const bool digests =
        request.commandId == command_id::kDigest || request.commandId == command_id::kDigestUpdate;
    if (!digests || !cut.hexBytes || cut.hexBytes->empty()) {
        return false;
    }
    try {
        if (byteFormatOf(request.params, kDefaultSignEncoding) != jsonkey::byte_format::kHex) {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    request.params[kDigestDataParam] = json::binary(std::move(*cut.hexBytes));
    return true;
}

// A cut text copied into the request's params, told to the breaks as read a
// piece at a time.
std::string copiedText(std::string_view text, ReadBreaks* breaks) {
    if (breaks == nullptr) {
        return std::string(text);
    }
    std::string copy;
    copy.reserve(text.size());
    for (size_t at = 0; at < text.size(); at += breaks->sliceBytes()) {
        const std::string_view piece = text.substr(at, breaks->sliceBytes());
        copy.append(piece);
        breaks->passed(piece.size());
    }
    return copy;
}

// The folder where the host keeps its temporary files: nginx's bodies go to
// its "client_body".
std::string temporaryFolder() {
    return getHostFolder() + "/tmp";
}

// A save's data written with escapes, unescaped into a file of the host's
// own, from which the library reads it as it reads data lent in place. The
// file's bytes are spooled body bytes, charged before they are written.
class UnescapedSaveData {
public:
    UnescapedSaveData(std::string_view text, bool releaseText)
        : file_(text, temporaryFolder(), releaseText,
                [this](uint64_t bytes) { spooled_.charge(bytes); }) {}
    std::string_view text() const { return file_.text(); }

private:
    // Declared first, so that the charge is given back only once the file
    // has gone.
    SpooledBytes spooled_;
    UnescapedTextFile file_;
};

// A text cut out of the body as the parser reads it: copied (told to the
// breaks as read), or unescaped.
std::string parsedText(const CutBody& cut, const std::string& key, std::string_view value,
                       ReadBreaks* breaks) {
    if (!cut.escaped.contains(key)) {
        return copiedText(value, breaks);
    }
    std::string text;
    unescapeJsonText(value, [&](std::string_view piece) { text.append(piece); });
    return text;
}

// The parser's error, as the page is told it.
BasicException parserFailure(const std::exception& error) {
    return BasicException(status::kTransmitFailed, parserErrorText(error));
}

// Every text cut out of the body that is not read in place goes back into
// the request's params as the text it was, copied in one piece: the JSON
// parser would have built the same text a character at a time. With
// releaseText the body's pages of each text go once it is decoded or copied.
// A document the stream left out comes back from the stream. A save's data
// is lent to the library in place instead: the save reads it only once the
// user chose the file, and until then it waits in the body (its file, for
// a spooled one) rather than in the command's parameters, for as long as
// the window stands; data written with escapes waits unescaped in a file of
// the host's own (lentFile), which the request keeps until it is done.
void putBackCutTexts(TransmitRequest& request, CutBody& cut, bool releaseText,
                     DocumentStream* streamed, std::shared_ptr<const void>& lentFile,
                     ReadBreaks* breaks) {
    const bool update = request.commandId == command_id::kUpdate;
    const bool documentTaken = !update && handOverCutDocument(request, cut, releaseText, streamed);
    const bool digestDataTaken = !update && handOverDigestData(request, cut);
    const bool save = request.commandId == command_id::kSaveFile;
    for (const auto& [key, value] : cut.values) {
        const bool document = key == jsonkey::cms_sign::kDataForSign;
        if (save && key == kSaveDataParam && request.params.is_object()) {
            // The cut left "" in its place.
            request.params.erase(key);
            if (cut.escaped.contains(key)) {
                std::shared_ptr<const UnescapedSaveData> data;
                try {
                    data = std::make_shared<const UnescapedSaveData>(value, releaseText);
                } catch (const std::system_error& error) {
                    // The page learns nothing of the host's files.
                    writeErrorLog(error.what());
                    throw BasicException(status::kUnknownError, libraryMessages.text("QS-006002"));
                } catch (const BasicException&) {
                    throw;
                } catch (const std::exception& error) {
                    throw parserFailure(error);
                }
                request.lentTexts.emplace(key, data->text());
                lentFile = std::move(data);
                continue;
            }
            request.lentTexts.emplace(key, value);
            if (releaseText) {
                releaseMappedText(value);
            }
            continue;
        }
        const bool readInPlace =
            update ? key == kArchiveParam || key == kSignatureParam
                   : (documentTaken && document) || (digestDataTaken && key == kDigestDataParam);
        if (!readInPlace) {
            try {
                request.params[key] = document && streamed != nullptr
                                          ? streamed->leftOutText()
                                          : parsedText(cut, key, value, breaks);
            } catch (const nlohmann::json::parse_error& error) {
                throw parserFailure(error);
            }
            if (releaseText) {
                releaseMappedText(value);
            }
        }
    }
}

// Whether the text the stream left out is the document the cut found (the
// body's last "dataForSign" of its one "params"), so that it is read from
// the stream.
bool cutFindsLeftOutText(const CutBody& cut, std::string_view body,
                         const DocumentStream& streamed) {
    const auto document = cut.values.find(jsonkey::cms_sign::kDataForSign);
    return document != cut.values.end() && document->second.empty() &&
           document->second.data() == body.data() + *streamed.leftOutAt();
}

// The key whose text the scan of the body decodes as hex on the way: the
// document of a signature, or the data of a digest, its route asks for. A
// command named in the body finds its document decoded after the scan.
std::string_view documentKeyOf(std::string_view uri) {
    const auto route = routes::withoutVersionPrefix(uri);
    const std::optional<int32_t> id = route ? routes::findCommandId(*route) : std::nullopt;
    if (id == command_id::kSign) {
        return jsonkey::cms_sign::kDataForSign;
    }
    const bool digests = id == command_id::kDigest || id == command_id::kDigestUpdate;
    return digests ? kDigestDataParam : std::string_view();
}

bool isBrowserSetupPage(std::string_view body, std::string_view origin, std::string_view uri) {
    return body.empty() && origin.empty() && uri == "/";
}

// Errors of the library that mean "not allowed" and go out as HTTP 403.
bool isForbiddenStatus(uint16_t code) {
    return code == 206 || code == 209 || code == 210 || code == 211;
}

// The host's own refusal, answered as the library's errors are.
HostReply errorReply(int httpStatus, const BasicException& error) {
    TransmitResponse response;
    response.error = error;
    json out = json::object();
    makeReply(out, response);
    return HostReply{httpStatus, serializeReply(out)};
}

HostReply shuttingDownReply() {
    return errorReply(host_status::kEndAfterReply,
                      BasicException(status::kShuttingDown, libraryMessages.text("QS-008002")));
}

// The failure being handled, as the reply will tell it.
void recordFailure(DispatchedRequest& dispatched) noexcept {
    dispatched.step = DispatchedRequest::Step::kToAnswer;
    TransmitResponse& response = dispatched.response;
    try {
        throw;
    } catch (const CommandIsForbidden& refusal) {
        response.error = refusal;
        dispatched.reply.status = host_status::kForbidden;
    } catch (const BodyTooLarge& refusal) {
        response.error = refusal;
        dispatched.reply.status = host_status::kTooLarge;
    } catch (const SpoolRefused& refusal) {
        response.error = refusal;
        dispatched.reply.status = refusal.httpStatus();
    } catch (const BasicException& error) {
        response.error = error;
    } catch (const std::exception& error) {
        response.error = BasicException(status::kUnknownError, error.what());
    } catch (...) {
        response.error = BasicException(status::kUnknownError, libraryMessages.text("QS-006002"));
    }
}

// A window command's body beyond what the command carries, before it is
// parsed: the request would keep it for as long as its window stands. A
// save's data is lent to the library in place (putBackCutTexts) and does not
// count.
void checkWindowBody(int32_t windowCommand, std::string_view body, const CutBody& cut) {
    const uint64_t limit = windowBodyLimit(windowCommand);
    uint64_t parsed = body.size();
    if (windowCommand == command_id::kSaveFile) {
        if (const auto data = cut.values.find(kSaveDataParam); data != cut.values.end()) {
            parsed -= data->second.size();
        }
    }
    if ((limit != 0 && body.size() > limit) || parsed > windowParsedLimit(windowCommand)) {
        throw BodyTooLarge();
    }
}

}  // namespace

BodyTooLarge::BodyTooLarge()
    : BasicException(status::kInvalidParam, libraryMessages.text("QS-002001")) {}

HostReply tooManyWaitingReply() {
    return errorReply(host_status::kOk,
                      BasicException(status::kUnknownError, libraryMessages.text("QS-006019")));
}

HostReply windowBytesFullReply() {
    return errorReply(host_status::kOk,
                      BasicException(status::kUnknownError, libraryMessages.text("QS-006021")));
}

HostReply spoolRefusedReply(SpoolRefusal why) {
    const SpoolRefused refusal(why);
    return errorReply(refusal.httpStatus(), refusal);
}

HostReply RequestDispatcher::dispatchRequest(std::string_view body, std::string_view origin,
                                             const PeerConnection& connection, std::string_view uri,
                                             bool hasOrigin, bool bodyMapped,
                                             DocumentStream* document,
                                             std::optional<int32_t> windowCommand) {
    DispatchedRequest dispatched =
        readRequest(body, origin, connection, uri, hasOrigin, bodyMapped, document, windowCommand);
    call(dispatched);
    return answer(dispatched);
}

DispatchedRequest RequestDispatcher::readRequest(std::string_view body, std::string_view origin,
                                                 const PeerConnection& connection,
                                                 std::string_view uri, bool hasOrigin,
                                                 bool bodyMapped, DocumentStream* document,
                                                 std::optional<int32_t> windowCommand) {
    // Held back here while an update installs.
    if (gate_.updateInstalled()) {
        DispatchedRequest dispatched;
        dispatched.reply = shuttingDownReply();
        dispatched.step = DispatchedRequest::Step::kAnswered;
        return dispatched;
    }
    return readPassed(body, origin, connection, uri, hasOrigin, bodyMapped, document,
                      windowCommand);
}

std::optional<DispatchedRequest> RequestDispatcher::readRequestWithoutWaiting(
    std::string_view body, std::string_view origin, const PeerConnection& connection,
    std::string_view uri, bool hasOrigin) {
    {
        const std::unique_lock pass(gate_.updateMutex, std::try_to_lock);
        if (!pass.owns_lock() || gate_.updateInProgress.load()) {
            return std::nullopt;
        }
    }
    const std::optional<bool> sameUser = identity_.sameUserWithoutWaiting(connection);
    if (!sameUser) {
        return std::nullopt;
    }
    return readPassed(body, origin, connection, uri, hasOrigin, false, nullptr, std::nullopt,
                      sameUser);
}

HostReply RequestDispatcher::answerForeignPeer(std::string_view body, std::string_view origin,
                                               std::string_view uri, bool hasOrigin,
                                               const std::exception_ptr& failure) {
    DispatchedRequest dispatched;
    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
        (void)answeredForPeer(dispatched, false, body, origin, uri, hasOrigin);
    } catch (...) {
        recordFailure(dispatched);
    }
    return answer(dispatched);
}

bool RequestDispatcher::answeredForPeer(DispatchedRequest& dispatched, bool sameUser,
                                        std::string_view body, std::string_view origin,
                                        std::string_view uri, bool hasOrigin) {
    if (hasOrigin && isBrowserSetupPage(body, origin, uri)) {
        libraryMessages.setLanguage(getUiLanguage());
        dispatched.reply.body = libraryMessages.textString(sameUser ? "QS-008009" : "QS-008001");
        dispatched.step = DispatchedRequest::Step::kAnswered;
        return true;
    }
    if (!sameUser) {
        throw CommandIsForbidden(libraryMessages.text("QS-008001"), status::kOtherUser);
    }
    return false;
}

DispatchedRequest RequestDispatcher::readPassed(std::string_view body, std::string_view origin,
                                                const PeerConnection& connection,
                                                std::string_view uri, bool hasOrigin,
                                                bool bodyMapped, DocumentStream* document,
                                                std::optional<int32_t> windowCommand,
                                                std::optional<bool> knownSameUser) {
    DispatchedRequest dispatched;
    try {
        const bool sameUser = knownSameUser ? *knownSameUser : identity_.isSameUserPeer(connection);
        if (answeredForPeer(dispatched, sameUser, body, origin, uri, hasOrigin)) {
            return dispatched;
        }
        if (!hasOrigin) {
            throw CommandIsForbidden(libraryMessages.formatText("QS-008003", ""),
                                     status::kForbiddenOrigin);
        }
        checkOrigin(origin);
        readAllowed(dispatched, body, origin, uri, bodyMapped, document, windowCommand);
        dispatched.step = DispatchedRequest::Step::kToCall;
    } catch (...) {
        recordFailure(dispatched);
    }
    return dispatched;
}

void RequestDispatcher::readAllowed(DispatchedRequest& dispatched, std::string_view body,
                                    std::string_view origin, std::string_view uri, bool bodyMapped,
                                    DocumentStream* document,
                                    std::optional<int32_t> windowCommand) {
    // A crypto run reads on the lane: its read is cut as its hashing is.
    std::optional<ReadBreaks> runBreaks = RequestScheduler::currentReadBreaks();
    ReadBreaks* const breaks = runBreaks ? &*runBreaks : nullptr;
    const std::string_view documentKey = documentKeyOf(uri);
    std::vector<std::string_view> keys{kArchiveParam, kSignatureParam,
                                       jsonkey::cms_sign::kDataForSign};
    if (!documentKey.empty() && documentKey != jsonkey::cms_sign::kDataForSign) {
        keys.push_back(documentKey);
    }
    // A save's data is cut however it is written: left to the parser, a
    // text written with escapes would count against the parameters' bound.
    const std::string_view escapedKey =
        windowCommand == command_id::kSaveFile ? kSaveDataParam : std::string_view();
    const auto cutOf = [&](std::string_view text, bool mapped) {
        return cutParams(text, keys, kLongText, mapped, documentKey, escapedKey, breaks);
    };
    CutBody& cut = dispatched.cut;
    cut = cutOf(body, bodyMapped);
    if (windowCommand) {
        checkWindowBody(*windowCommand, body, cut);
    }
    // A stream that kept nothing left a text its command never reads: the
    // body is read as it came.
    if (document != nullptr && (document->keepsNothing() || !document->leftOutAt())) {
        document = nullptr;
    }
    // Any other body is read as it was sent, the text given back whole.
    std::string restored;
    if (document != nullptr && !cutFindsLeftOutText(cut, body, *document)) {
        const size_t at = *document->leftOutAt();
        restored.append(body.substr(0, at)).append(document->leftOutText());
        restored.append(body.substr(at));
        document = nullptr;
        body = restored;
        bodyMapped = false;
        cut = cutOf(body, bodyMapped);
    }
    dispatched.request = transmitRequestFromBody(cut.values.empty() ? body : cut.rest, origin, uri);
    putBackCutTexts(dispatched.request, cut, bodyMapped, document, dispatched.lentFile, breaks);
    dispatched.replySessionId = dispatched.request.sessionId;
    if (breaks != nullptr) {
        breaks->end();
    }
    if (!restored.empty()) {
        // Its views would outlive the text they are of; only an update reads
        // them later, and an update's body is never streamed.
        cut.values.clear();
    }
}

void RequestDispatcher::call(DispatchedRequest& dispatched) {
    if (dispatched.step != DispatchedRequest::Step::kToCall) {
        return;
    }
    dispatched.step = DispatchedRequest::Step::kToAnswer;
    TransmitRequest& request = dispatched.request;
    TransmitResponse& response = dispatched.response;
    HostReply& reply = dispatched.reply;
    try {
        if (request.commandId == command_id::kUpdate) {
            // Only the control panel hands over updates: a web page must never
            // be able to replace the program, whatever it sends.
            if (request.origin != kPanelHttpOrigin) {
                throw CommandIsForbidden(
                    libraryMessages.formatText(
                        "QS-008003",
                        utils::printableText(request.origin, limits::kMaxLogTextBytes)),
                    status::kForbiddenOrigin);
            }
            install(request, dispatched.cut, reply);
        } else if (!callLibrary(request, response, dispatched.replySessionId)) {
            reply = shuttingDownReply();
            dispatched.step = DispatchedRequest::Step::kAnswered;
            return;
        }
        reply.lastingWindow = response.lastingWindow;
        if (response.standingWindow >= 0) {
            reply.standing = StandingWindow{response.standingWindow, response.standingToken,
                                            response.standingFor, dispatched.replySessionId,
                                            dispatched.lentFile};
            dispatched.step = DispatchedRequest::Step::kAnswered;
            return;
        }
        if (response.needsWindowWork) {
            reply.needsWindowWork = true;
            dispatched.step = DispatchedRequest::Step::kAnswered;
            return;
        }
    } catch (...) {
        recordFailure(dispatched);
    }
}

HostReply RequestDispatcher::answer(DispatchedRequest& dispatched) {
    HostReply& reply = dispatched.reply;
    if (dispatched.step == DispatchedRequest::Step::kAnswered) {
        return std::move(reply);
    }
    const TransmitResponse& response = dispatched.response;
    if (isForbiddenStatus(response.error.code())) {
        reply.status = host_status::kForbidden;
    }
    json out = json::object();
    makeReply(out, response);
    if (!dispatched.replySessionId.empty()) {
        out[std::string(jsonkey::envelope::kSessionId)] = dispatched.replySessionId;
    }
    reply.body = serializeReply(out);
    dispatched.step = DispatchedRequest::Step::kAnswered;
    return std::move(reply);
}

bool RequestDispatcher::sessionReachable(std::string_view sessionId,
                                         std::string_view origin) noexcept {
    // The library finds a session by a map lookup under a lock that nobody
    // holds across a prompt, a card or a file lock, and a ping reads the
    // settings only through their cache: asked here, it does not wait.
    if (sessionId.empty() || !signer_.isLoaded()) {
        return false;
    }
    try {
        CallInFlight counted(gate_);
        if (gate_.updateInProgress.load()) {
            return false;
        }
        TransmitRequest request;
        request.commandId = command_id::kPing;
        request.sessionId = std::string(sessionId);
        request.origin = std::string(origin);
        TransmitResponse response;
        signer_.transmit(request, response);
        return response.error.code() == 0;
    } catch (...) {
        return false;
    }
}

HostReply RequestDispatcher::finishStanding(const StandingWindow& standing) {
    TransmitRequest request;
    request.windowToFinish = standing.token;
    request.userWaitObserver = RequestScheduler::currentObserver();
    TransmitResponse response;
    try {
        CallInFlight counted(gate_);
        signer_.transmit(request, response);
    } catch (const BasicException& error) {
        response.error = error;
    } catch (const std::exception& error) {
        response.error = BasicException(status::kUnknownError, error.what());
    }
    json out = json::object();
    makeReply(out, response);
    if (!standing.sessionId.empty()) {
        out[std::string(jsonkey::envelope::kSessionId)] = standing.sessionId;
    }
    HostReply reply;
    reply.body = serializeReply(out);
    return reply;
}

void RequestDispatcher::install(TransmitRequest& request, const CutBody& cut, HostReply& reply) {
    std::lock_guard hold(gate_.updateMutex);
    const Bytes archive = updateBytesParam(request.params, cut, kArchiveParam);
    const Bytes signature = updateBytesParam(request.params, cut, kSignatureParam);
    request.params = nlohmann::json();
    // Checked before anything is held up: a refused update must leave every
    // other request to be answered as if it had never come.
    installer_.verifyUpdate(archive, signature);
    gate_.updateInProgress.store(true);
    try {
        while (gate_.callsInFlight.load() != 0) {
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + kUpdateWaitStep);
        }
        installer_.installUpdate(archive, signature);
    } catch (...) {
        gate_.updateInProgress.store(false);
        throw;
    }
    reply.status = host_status::kEndAfterReply;
}

bool RequestDispatcher::callLibrary(TransmitRequest& request, TransmitResponse& response,
                                    std::string& replySessionId) {
    // Counted before the flag is read again: an update that started after
    // this request passed the gate either sees the count and waits for the
    // call, or is seen here and the call waits for the update's outcome,
    // uncounted so that the update need not wait for it in turn.
    for (;;) {
        {
            CallInFlight counted(gate_);
            if (!gate_.updateInProgress.load()) {
                request.userWaitObserver = RequestScheduler::currentObserver();
                signer_.transmit(request, response);
                break;
            }
        }
        if (gate_.updateInstalled()) {
            return false;
        }
    }
    if (request.commandId == command_id::kOpenSession && response.result.is_string()) {
        replySessionId = response.result.get<std::string>();
        signer_.reloadLanguage();
    }
    return true;
}
