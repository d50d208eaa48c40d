/*
 * Takes a long hex text out of a JSON body while the body arrives, so that the caller can pass on
 * the rest without it. feed() looks for the text with DocumentHead, then decodes it piece by piece
 * into kept_, or merely checks and counts it when keepsNothing() holds, and answers which part of
 * the piece to leave out. Decoded bytes are announced to the hash after each piece. If the text
 * turns out unusable, giveUp() hands back what was left out before; if it closes properly,
 * digest() and takeBytes() give the result.
 */
#include "host/dispatcher/document_stream.h"

#include <emmintrin.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "common/hex.h"
#include "pki/crypto/gost3411.h"

namespace {

bool isHexDigit(char c) {
    // isxdigit() is undefined for negative values, which a plain char can hold.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Which letter cases of hex digits [begin, end) holds: bit 1 lower, bit 2 upper.
int letterCasesIn(const char* begin, const char* end) {
    __m128i lower = _mm_setzero_si128();
    __m128i upper = _mm_setzero_si128();
    const __m128i beforeLower = _mm_set1_epi8('a' - 1);
    const __m128i afterLower = _mm_set1_epi8('f' + 1);
    const __m128i beforeUpper = _mm_set1_epi8('A' - 1);
    const __m128i afterUpper = _mm_set1_epi8('F' + 1);
    const char* at = begin;
    // The compares are signed, so bytes from 0x80 up count as negative and match neither range.
    // The loop below takes the last 0 to 15 characters.
    for (; end - at >= 16; at += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        lower = _mm_or_si128(lower, _mm_and_si128(_mm_cmpgt_epi8(chunk, beforeLower),
                                                  _mm_cmplt_epi8(chunk, afterLower)));
        upper = _mm_or_si128(upper, _mm_and_si128(_mm_cmpgt_epi8(chunk, beforeUpper),
                                                  _mm_cmplt_epi8(chunk, afterUpper)));
    }
    int cases = (_mm_movemask_epi8(lower) != 0 ? 1 : 0) | (_mm_movemask_epi8(upper) != 0 ? 2 : 0);
    for (; at < end; ++at) {
        cases |= *at >= 'a' && *at <= 'f' ? 1 : 0;
        cases |= *at >= 'A' && *at <= 'F' ? 2 : 0;
    }
    return cases;
}

// Whether [begin, end) holds hex digits only.
bool allHexDigits(const char* begin, const char* end) {
    const __m128i beforeDigits = _mm_set1_epi8('0' - 1);
    const __m128i afterDigits = _mm_set1_epi8('9' + 1);
    // With bit 0x20 set, both letter cases fall on 'a' to 'f'.
    const __m128i lowerBit = _mm_set1_epi8(0x20);
    const __m128i beforeLetters = _mm_set1_epi8('a' - 1);
    const __m128i afterLetters = _mm_set1_epi8('f' + 1);
    const char* at = begin;
    for (; end - at >= 16; at += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i lowered = _mm_or_si128(chunk, lowerBit);
        // Digits are tested on the raw bytes: with bit 0x20 set, control characters 0x10 to 0x19
        // would pass for '0' to '9'.
        const __m128i digit =
            _mm_and_si128(_mm_cmpgt_epi8(chunk, beforeDigits), _mm_cmplt_epi8(chunk, afterDigits));
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lowered, beforeLetters),
                                             _mm_cmplt_epi8(lowered, afterLetters));
        // One mask bit per byte, so 0xFFFF means that all 16 are hex digits.
        if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF) {
            return false;
        }
    }
    return std::all_of(at, end, isHexDigit);
}

}  // namespace

DocumentStream::DocumentStream(std::size_t bodyLength, SessionCheck sessionExists,
                               DocumentLane lane, Keeping keeping)
    : bodyLength_(bodyLength),
      sessionExists_(std::move(sessionExists)),
      lane_(std::move(lane)),
      keeping_(keeping) {}

DocumentStream::~DocumentStream() {
    stopHashing();
}

// The hold sits beside the bytes it accounts for, so the reservation lasts as long as the shared
// document does.
DocumentStream::KeptDocument::KeptDocument(std::optional<RequestScheduler::BytesHold> hold,
                                           std::size_t maxBytes)
    : hold(std::move(hold)), bytes(maxBytes) {}

BodyPieceCut DocumentStream::feed(std::string_view piece, bool last) {
    // An empty cut at the piece's end: nothing is left out.
    BodyPieceCut keepAll{piece.size(), piece.size(), {}};
    std::size_t at = 0;
    if (phase_ == Phase::kLooking) {
        // No start means either that more is needed, with the phase unchanged, or that there is no
        // text, and findTextStart() has then set kDone.
        const auto start = findTextStart(piece);
        // A text that ends in the piece it starts in is small: it stays.
        if (!start || last || piece.find('"', *start) != std::string_view::npos) {
            if (start) {
                phase_ = Phase::kDone;
            }
            passedOn_ += piece.size();
            return keepAll;
        }
        at = *start;
        // Asked once, here: a body whose session is not the caller's keeps
        // nothing, and the dispatcher answers it as any other.
        const std::optional<std::string>& sessionId = head_.sessionId();
        if (!keepsNothing() && (!sessionId || !sessionExists_ || !sessionExists_(*sessionId))) {
            phase_ = Phase::kDone;
            passedOn_ += piece.size();
            return keepAll;
        }
        if (!keepsNothing() && !keepDocument()) {
            // Without room the body goes where nginx keeps it, and the
            // library reads the text as it always did.
            phase_ = Phase::kDone;
            passedOn_ += piece.size();
            return keepAll;
        }
        phase_ = Phase::kInText;
        // The text's place is counted in bytes passed on: after 1000 earlier bytes and a start at
        // 120 in this piece, leftOutAt_ is 1120.
        passedOn_ += at;
        leftOutAt_ = passedOn_;
    }
    if (phase_ != Phase::kInText) {
        passedOn_ += piece.size();
        return keepAll;
    }
    const auto taken =
        keepsNothing() ? skipText(piece.substr(at), last) : decodeText(piece.substr(at), last);
    if (!taken) {
        return giveUp(piece, at);
    }
    const std::size_t textEnd = at + *taken;
    // No quote yet: the phase stays kInText, and the next piece is text from its first byte.
    if (textEnd == piece.size()) {
        publish();
        return BodyPieceCut{at, textEnd, {}};
    }
    // The closing quote: the whole text was left out.
    phase_ = Phase::kDone;
    publish();
    // The closing quote and what follows it are passed on.
    passedOn_ += piece.size() - textEnd;
    return BodyPieceCut{at, textEnd, {}};
}

std::optional<std::size_t> DocumentStream::findTextStart(std::string_view piece) {
    const DocumentHead::Answer answer = head_.feed(piece);
    if (answer.found == DocumentHead::Found::kNone) {
        phase_ = Phase::kDone;
    }
    if (answer.found != DocumentHead::Found::kText) {
        return std::nullopt;
    }
    return answer.textStart;
}

// Decodes one piece or changes nothing: on failure the size, the odd digit and the letter case go
// back to their earlier values, so that leftOutText() gives exactly the earlier pieces' text while
// this piece is passed on whole. For example, "a1b" gives byte a1 and keeps 'b'; then "2c3" and a
// quote give b2 and c3.
std::optional<std::size_t> DocumentStream::decodeText(std::string_view piece, bool last) {
    HexDigitAppender& appender = kept_->bytes;
    const std::size_t sizeBefore = appender.size();
    const char pendingBefore = pendingDigit_;
    const char caseBefore = letterCase_;
    const auto fail = [&]() -> std::optional<std::size_t> {
        appender.truncate(sizeBefore);
        pendingDigit_ = pendingBefore;
        letterCase_ = caseBefore;
        return std::nullopt;
    };
    const char* const begin = piece.data();
    const auto* quote = static_cast<const char*>(std::memchr(begin, '"', piece.size()));
    const char* const textEnd = quote != nullptr ? quote : begin + piece.size();
    const int cases = letterCasesIn(begin, textEnd);
    // Bytes do not remember letter case, so a text mixing both could not be rebuilt by
    // leftOutText(). Pieces with digits alone fit either case.
    if (cases == 3) {
        return fail();
    }
    if (cases != 0) {
        const char found = cases == 1 ? 'a' : 'A';
        if (letterCase_ != 0 && letterCase_ != found) {
            return fail();
        }
        letterCase_ = found;
    }
    const char* from = begin;
    if (pendingDigit_ != 0 && from != textEnd) {
        // The digit left from the piece before forms a byte with the first one of this piece.
        const char pair[2] = {pendingDigit_, *from};
        if (appender.append(pair, pair + 2) != pair + 2) {
            return fail();
        }
        pendingDigit_ = 0;
        ++from;
    }
    const char* stop = appender.append(from, textEnd);
    // A single digit left at the end waits for its partner in the next piece.
    if (stop + 1 == textEnd && isHexDigit(*stop)) {
        pendingDigit_ = *stop;
        ++stop;
    }
    // The text must close, on an even count of digits.
    if (stop != textEnd || (quote != nullptr && pendingDigit_ != 0) || (quote == nullptr && last)) {
        return fail();
    }
    return static_cast<std::size_t>(textEnd - begin);
}

std::optional<std::size_t> DocumentStream::skipText(std::string_view piece, bool last) {
    const auto* quote = static_cast<const char*>(std::memchr(piece.data(), '"', piece.size()));
    const char* const textEnd = quote != nullptr ? quote : piece.data() + piece.size();
    if (!allHexDigits(piece.data(), textEnd) || (quote == nullptr && last)) {
        return std::nullopt;
    }
    const auto taken = static_cast<std::size_t>(textEnd - piece.data());
    // Counted only after the check, so a refused piece is not in skipped_ when giveUp() uses it.
    skipped_ += taken;
    return taken;
}

BodyPieceCut DocumentStream::giveUp(std::string_view piece, std::size_t at) {
    stopHashing();
    phase_ = Phase::kDone;
    leftOutAt_.reset();
    // Must come before kept_ is released, as the text is rebuilt from it. When nothing was kept,
    // zeros fill the place, which preserves the body's length but not its digits.
    restore_ = keepsNothing() ? std::string(skipped_, '0') : leftOutText();
    // The bytes are not needed any more: their memory goes once no slice
    // reads them.
    kept_.reset();
    passedOn_ += restore_.size() + piece.size() - at;
    return BodyPieceCut{at, at, restore_};
}

// Has a value only once the closing quote was met and the whole text is out; it is empty while the
// text is still arriving and after giveUp().
std::optional<std::size_t> DocumentStream::leftOutAt() const {
    return phase_ == Phase::kDone ? leftOutAt_ : std::nullopt;
}

std::string DocumentStream::leftOutText() const {
    if (!kept_) {
        return {};
    }
    std::string text = utils::toHex(kept_->bytes.data(), kept_->bytes.size());
    // Only the lower case is converted, so toHex() has to write upper case. Bytes 1f 2a with a
    // pending 'b' become "1F2A", "1f2a" and finally "1f2ab".
    if (letterCase_ == 'a') {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](char c) { return static_cast<char>(std::tolower(c)); });
    }
    if (pendingDigit_ != 0) {
        text.push_back(pendingDigit_);
    }
    return text;
}

Bytes DocumentStream::takeBytes() {
    // Comes first because it throws for an incomplete document, and because the hash reads the
    // buffer that take() gives away. Later calls of digest() answer from digest_.
    digest();
    return kept_->bytes.take();
}

Bytes DocumentStream::digest() {
    if (!leftOutAt()) {
        throw std::logic_error("the document did not arrive whole");
    }
    if (!digest_) {
        digest_ = hash_->finish(kept_->bytes.size());
    }
    return *digest_;
}

bool DocumentStream::keepDocument() {
    try {
        std::optional<RequestScheduler::BytesHold> hold;
        if (lane_.scheduler != nullptr) {
            // Two digits make a byte, so half the body's length is enough for any text in it: 5000
            // bytes for a body of 10001. The room is reserved before the buffer is allocated.
            hold = lane_.scheduler->holdBytes(bodyLength_ / 2);
            if (!hold) {
                return false;
            }
        }
        kept_ = std::make_shared<KeptDocument>(std::move(hold), bodyLength_ / 2);
        // The hash gets the buffer's address before any byte is in it, so the buffer must not move
        // while the text is appended.
        hash_ =
            std::make_shared<SlicedHash>(kept_, kept_->bytes.data(), lane_.scheduler, lane_.server);
        return true;
    } catch (const std::exception&) {
        // The document may exist already when making the hash throws; dropping it gives its hold
        // back too.
        kept_.reset();
        return false;
    }
}

// Runs only after a piece was accepted, so bytes that decodeText() cut off again are never
// announced.
void DocumentStream::publish() {
    if (hash_) {
        hash_->ready(kept_->bytes.size());
    }
}

void DocumentStream::stopHashing() {
    if (hash_) {
        hash_->stop();
        // Makes a second call do nothing, as when the destructor runs after giveUp().
        hash_.reset();
    }
}
