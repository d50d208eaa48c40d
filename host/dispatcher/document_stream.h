#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes.h"
#include "common/shared_constants.h"
#include "host/dispatcher/document_head.h"
#include "host/dispatcher/document_text.h"
#include "host/dispatcher/request_scheduler.h"
#include "host/dispatcher/sliced_hash.h"

// What to do with one piece of a body as it arrives: pass its characters
// [0, dropBegin) on, leave out [dropBegin, dropEnd), pass on the text
// restore, then the characters from dropEnd on.
struct BodyPieceCut {
    std::size_t dropBegin = 0;
    std::size_t dropEnd = 0;
    std::string_view restore;
};

// Where a streamed document's memory is counted and its slices are hashed,
// and for whom; without a scheduler nothing is counted and the whole document
// is hashed when its digest is asked for.
struct DocumentLane {
    RequestScheduler* scheduler = nullptr;
    std::string server;
};

// A document to sign in hex, decoded and hashed while its request body
// arrives, so that receiving the body overlaps the hash instead of preceding
// it. The body is read as it comes in pieces; the text of "params"
// "dataForSign" is left out of what the server keeps (the body then reads
// "dataForSign":""), its bytes are kept once, decoded, and hashed as they
// come, a slice at a time on the crypto lane of the body's server. Whatever the stream cannot read
// as hex of one letter case (an escape, another letter case, an odd count of digits, a body that
// breaks off inside the text) goes on to the server as the text it was, given back where it was
// left out: the server's copy of the body then reads exactly as sent.
//
// Only a request whose session exists for the caller's site has its document
// kept: the session id is read from the body's head, before the document,
// and asked about once, when the document begins. Any other body (no session
// id before the document, or one the library does not know for the caller)
// passes on whole, as a small body does, and the stream holds nothing for it.
// The decoded bytes are counted with the memory of the requests under way;
// a body they would not fit beside passes on whole too.
//
// The digest is GOST R 34.11-94 with the CryptoPro parameter set, the digest
// of GOST R 34.10-2001 keys; the library hashes for any other key itself.
//
// For a command that reads nothing of its params (a ping), the stream keeps
// nothing: the text is left out as it comes, its digits checked and no
// more, whatever the session, and the server's copy reads "dataForSign":""
// (keepsNothing). Where the stream gives up there, the digits it left out
// come back as as many zeros: the command never reads them, and the body
// stays the JSON it was, or not.
class DocumentStream {
public:
    // Whether a session id names a session of the caller's site.
    using SessionCheck = std::function<bool(std::string_view sessionId)>;
    enum class Keeping { kDocument, kNothing };

    // bodyLength bounds the bytes the document can have.
    DocumentStream(std::size_t bodyLength, SessionCheck sessionExists, DocumentLane lane = {},
                   Keeping keeping = Keeping::kDocument);
    ~DocumentStream();
    DocumentStream(const DocumentStream&) = delete;
    DocumentStream& operator=(const DocumentStream&) = delete;

    // One piece of the body, in order; last marks the body's last piece.
    // The view in the answer stays valid until the next call.
    BodyPieceCut feed(std::string_view piece, bool last);

    // Where the left-out text stood in the body as passed on (between the
    // quotes that remain), once a whole text was left out.
    std::optional<std::size_t> leftOutAt() const;

    // The left-out text as it was sent.
    std::string leftOutText() const;

    // The decoded bytes, once; the stream keeps none afterwards.
    Bytes takeBytes();

    // The digest of the bytes, least significant byte first as CMS carries
    // it; hashes what the slices have not, on the calling thread.
    Bytes digest();

    // Made with Keeping::kNothing: its text is read by nobody, and none of
    // the above is to be asked.
    bool keepsNothing() const { return keeping_ == Keeping::kNothing; }

    static constexpr std::string_view kDigestAlgorithmOid = oid::kGost3411_94;
    static constexpr std::string_view kDigestParamsOid = oid::kGost3411_94CryptoProParamSet;

private:
    enum class Phase { kLooking, kInText, kDone };

    // The head of the body up to the document's opening quote; answers the
    // offset just after it within piece, or none.
    std::optional<std::size_t> findTextStart(std::string_view piece);
    // Decodes text characters; answers how many were taken (all of the
    // piece, or up to the closing quote) or none when the stream gives up,
    // with nothing of the piece taken.
    std::optional<std::size_t> decodeText(std::string_view piece, bool last);
    // The same for a stream that keeps nothing: the digits are counted.
    std::optional<std::size_t> skipText(std::string_view piece, bool last);
    // The text left out so far goes back into the body before piece's
    // character at; the rest of the body passes on as it comes.
    BodyPieceCut giveUp(std::string_view piece, std::size_t at);
    // The document is to be kept from here on: false when it does not fit.
    bool keepDocument();
    void publish();
    void stopHashing();

    Phase phase_ = Phase::kLooking;
    DocumentHead head_;
    std::size_t passedOn_ = 0;

    // The text: its letter case once a letter was seen ('a' or 'A'), a
    // digit waiting for its pair, and whether all of it was left out.
    char letterCase_ = 0;
    char pendingDigit_ = 0;
    std::optional<std::size_t> leftOutAt_;
    std::string restore_;

    // The decoded bytes and the memory counted for them, shared with the
    // hash while a slice reads them.
    struct KeptDocument {
        KeptDocument(std::optional<RequestScheduler::BytesHold> hold, std::size_t maxBytes);
        std::optional<RequestScheduler::BytesHold> hold;
        HexDigitAppender bytes;
    };

    const std::size_t bodyLength_;
    SessionCheck sessionExists_;
    const DocumentLane lane_;
    const Keeping keeping_;
    // The digits a stream that keeps nothing left out.
    std::size_t skipped_ = 0;
    // Made only once the session is known: a body that is not kept costs
    // no memory beyond the walk.
    std::shared_ptr<KeptDocument> kept_;
    std::shared_ptr<SlicedHash> hash_;
    std::optional<Bytes> digest_;
};

// The stream behind the module's C boundary.
struct quolt_document_stream_s {
    quolt_document_stream_s(std::size_t bodyLength, DocumentStream::SessionCheck sessionExists,
                            DocumentLane lane,
                            DocumentStream::Keeping keeping = DocumentStream::Keeping::kDocument)
        : stream(bodyLength, std::move(sessionExists), std::move(lane), keeping) {}
    DocumentStream stream;
};
