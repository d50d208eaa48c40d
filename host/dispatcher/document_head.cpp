/*
 * Finds where the "dataForSign" text of the first "params" object begins in a JSON body that comes
 * in pieces, and notes the top-level session id on the way. feed() adds each piece to pending_ and
 * repeats step() with a new scanner on what is not yet consumed. A step counts only once moveTo()
 * has changed place_; one that runs out of text changes nothing and is repeated from its start
 * with the next piece.
 */
#include "host/dispatcher/document_head.h"

#include "common/json_keys.h"
#include "host/dispatcher/json_scanner.h"

namespace {

constexpr std::string_view kParamsKey = "params";
constexpr std::string_view kSessionIdKey = "sessionId";

}  // namespace

DocumentHead::Answer DocumentHead::feed(std::string_view piece) {
    if (place_ == Place::kEnded) {
        return {Found::kNone};
    }
    pending_.append(piece);
    std::size_t done = 0;
    for (;;) {
        JsonScanner scanner(std::string_view(pending_).substr(done));
        switch (step(scanner)) {
            case Step::kAdvanced:
                // The scanner sees only the text from done on, so its position is added, not
                // assigned.
                done += scanner.position();
                continue;
            case Step::kText: {
                // The quote arrived with this piece: a scan of the pieces
                // before would have found it.
                const std::size_t pieceStart = pending_.size() - piece.size();
                // Offsets here are in pending_, the caller's are in its piece. With 30 bytes held
                // over and a piece of 100, a text starting at 45 is reported as 15.
                const std::size_t textStart = done + scanner.position();
                place_ = Place::kEnded;
                pending_ = std::string();
                if (textStart <= pieceStart) {
                    return {Found::kNone};
                }
                return {Found::kText, textStart - pieceStart};
            }
            case Step::kMore:
                // Only now are consumed bytes dropped; what stays is the start of the unfinished
                // member. If that is too long, the break leads to the giving up below the switch.
                pending_.erase(0, done);
                if (pending_.size() <= kLongestMember) {
                    return {Found::kNotYet};
                }
                break;
            case Step::kNone:
                break;
        }
        place_ = Place::kEnded;
        pending_ = std::string();
        return {Found::kNone};
    }
}

// Only the two "First" places accept a closing brace in place of a member, which allows an empty
// object; after a comma a member must follow.
DocumentHead::Step DocumentHead::step(JsonScanner& scanner) {
    const bool inParams = place_ == Place::kParamsFirst || place_ == Place::kParamsMember ||
                          place_ == Place::kParamsNext;
    const auto member = [&] { return inParams ? paramsMember(scanner) : topMember(scanner); };
    // The body's end leaves nothing to look for; the end of "params" goes
    // back to the body's members.
    const auto closed = [&] { return inParams ? moveTo(scanner, Place::kTopNext) : Step::kNone; };
    switch (place_) {
        case Place::kBody:
            return scanner.take('{') ? moveTo(scanner, Place::kTopFirst) : stopped(scanner);
        case Place::kTopFirst:
        case Place::kParamsFirst:
            return scanner.take('}') ? closed() : member();
        case Place::kTopMember:
        case Place::kParamsMember:
            return member();
        case Place::kTopNext:
        case Place::kParamsNext:
            if (scanner.take(',')) {
                return moveTo(scanner, inParams ? Place::kParamsMember : Place::kTopMember);
            }
            return scanner.take('}') ? closed() : stopped(scanner);
        case Place::kEnded:
            break;
    }
    return Step::kNone;
}

DocumentHead::Step DocumentHead::topMember(JsonScanner& scanner) {
    bool escaped = false;
    const auto key = scanner.string(escaped);
    if (!key || !scanner.take(':')) {
        return stopped(scanner);
    }
    // An escaped key is none the look is after.
    if (!escaped && *key == kParamsKey && !paramsMet_ && scanner.peek('{')) {
        scanner.take('{');
        const Step moved = moveTo(scanner, Place::kParamsFirst);
        // Set only after the move. If the "{" ends the text, the key is read again with the next
        // piece, and a flag set too early would make that second reading pass over "params".
        paramsMet_ = paramsMet_ || moved == Step::kAdvanced;
        return moved;
    }
    if (!escaped && *key == kSessionIdKey) {
        // Stays empty for a value that is no string, has escapes or is too long, and then still
        // replaces an id read earlier.
        std::optional<std::string> id;
        if (scanner.peek('"')) {
            bool idEscaped = false;
            const auto text = scanner.string(idEscaped);
            if (!text) {
                return stopped(scanner);
            }
            if (!idEscaped && text->size() <= kLongestSessionId) {
                id.emplace(*text);
            }
        } else if (!scanner.skipValue()) {
            return stopped(scanner);
        }
        // A later "sessionId" is the one the parser keeps.
        const Step moved = moveTo(scanner, Place::kTopNext);
        if (moved == Step::kAdvanced) {
            sessionId_ = std::move(id);
        }
        return moved;
    }
    return scanner.skipValue() ? moveTo(scanner, Place::kTopNext) : stopped(scanner);
}

DocumentHead::Step DocumentHead::paramsMember(JsonScanner& scanner) {
    bool escaped = false;
    const auto key = scanner.string(escaped);
    if (!key || !scanner.take(':')) {
        return stopped(scanner);
    }
    // No moveTo() here: the opening quote is enough, even as the last byte of the piece, and the
    // text then starts at the piece's length. A value that is no string is skipped like other
    // members.
    if (!escaped && *key == jsonkey::cms_sign::kDataForSign && scanner.take('"')) {
        return Step::kText;
    }
    return scanner.skipValue() ? moveTo(scanner, Place::kParamsNext) : stopped(scanner);
}

DocumentHead::Step DocumentHead::stopped(const JsonScanner& scanner) {
    // A step that failed at the end of the text may succeed once more has
    // come; one that failed before it met what is no JSON.
    return scanner.atEnd() ? Step::kMore : Step::kNone;
}

// Each successful step ends here, and at the end of the text it is refused. If the first piece is
// just "{", place_ stays kBody, and the brace is scanned again together with the next piece.
DocumentHead::Step DocumentHead::moveTo(const JsonScanner& scanner, Place next) {
    if (scanner.atEnd()) {
        return Step::kMore;
    }
    place_ = next;
    return Step::kAdvanced;
}
