#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class JsonScanner;

// The head of a signature body, read as it arrives: where the text of
// "params" "dataForSign" begins, and the last top-level "sessionId" before
// it. The envelope's scanner (json_scanner.h) reads it one member at a time;
// what arrived after the last whole member is kept until the next piece
// completes it. Only the first "params" object is looked into: with a later
// one the server's copy of the body decides. The look gives up (and the body
// passes on whole) where the scan finds no object or no such text, and
// where one member before the text is longer than kLongestMember.
class DocumentHead {
public:
    static constexpr std::size_t kLongestMember = 256 * 1024;
    // Far beyond the ids the library makes; a longer text is no session of it.
    static constexpr std::size_t kLongestSessionId = 256;

    enum class Found {
        kNotYet,  // more of the body is needed
        kText,    // the text begins in this piece
        kNone,    // the body holds no text to look for
    };
    struct Answer {
        Found found = Found::kNotYet;
        // With kText: the offset in the piece just after the text's opening
        // quote.
        std::size_t textStart = 0;
    };

    // The next piece of the body, in order. Once it answered kText or kNone
    // it has nothing more to say.
    Answer feed(std::string_view piece);

    // The last top-level "sessionId" read so far, when it was a text read as
    // sent (no escapes, at most kLongestSessionId characters).
    const std::optional<std::string>& sessionId() const { return sessionId_; }

private:
    // Where the scan stands: before the body's "{", before the first member
    // of the body or of "params", before any further one, or after a member.
    enum class Place {
        kBody,
        kTopFirst,
        kTopMember,
        kTopNext,
        kParamsFirst,
        kParamsMember,
        kParamsNext,
        kEnded
    };
    enum class Step { kAdvanced, kMore, kText, kNone };

    // One step from place_ on; it moves place_ and keeps what it read only
    // when it is kAdvanced, which it never is at the end of the text (a
    // number or a blank may go on in the next piece).
    Step step(JsonScanner& scanner);
    Step topMember(JsonScanner& scanner);
    Step paramsMember(JsonScanner& scanner);
    static Step stopped(const JsonScanner& scanner);
    Step moveTo(const JsonScanner& scanner, Place next);

    Place place_ = Place::kBody;
    std::string pending_;
    std::optional<std::string> sessionId_;
    bool paramsMet_ = false;
};
