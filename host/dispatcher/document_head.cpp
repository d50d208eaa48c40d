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
                done += scanner.position();
                continue;
            case Step::kText: {
                // The quote arrived with this piece: a scan of the pieces
                // before would have found it.
                const std::size_t pieceStart = pending_.size() - piece.size();
                const std::size_t textStart = done + scanner.position();
                place_ = Place::kEnded;
                pending_ = std::string();
                if (textStart <= pieceStart) {
                    return {Found::kNone};
                }
                return {Found::kText, textStart - pieceStart};
            }
            case Step::kMore:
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

DocumentHead::Step DocumentHead::step(JsonScanner& scanner) {
    // A step that fails at the end of the text may succeed once more has
    // come; one that fails before it met what is no JSON.
    const auto failed = [&scanner] { return scanner.atEnd() ? Step::kMore : Step::kNone; };
    switch (place_) {
        case Place::kBody:
            return scanner.take('{') ? moveTo(scanner, Place::kTopFirst) : failed();
        case Place::kTopFirst:
            if (scanner.take('}')) {
                return Step::kNone;
            }
            return topMember(scanner);
        case Place::kTopMember:
            return topMember(scanner);
        case Place::kTopNext:
            if (scanner.take(',')) {
                return moveTo(scanner, Place::kTopMember);
            }
            return scanner.take('}') ? Step::kNone : failed();
        case Place::kParamsFirst:
            if (scanner.take('}')) {
                return moveTo(scanner, Place::kTopNext);
            }
            return paramsMember(scanner);
        case Place::kParamsMember:
            return paramsMember(scanner);
        case Place::kParamsNext:
            if (scanner.take(',')) {
                return moveTo(scanner, Place::kParamsMember);
            }
            return scanner.take('}') ? moveTo(scanner, Place::kTopNext) : failed();
        case Place::kEnded:
            break;
    }
    return Step::kNone;
}

DocumentHead::Step DocumentHead::topMember(JsonScanner& scanner) {
    const auto failed = [&scanner] { return scanner.atEnd() ? Step::kMore : Step::kNone; };
    bool escaped = false;
    const auto key = scanner.string(escaped);
    if (!key || !scanner.take(':')) {
        return failed();
    }
    // An escaped key is none the look is after.
    if (!escaped && *key == kParamsKey && !paramsMet_ && scanner.peek('{')) {
        scanner.take('{');
        const Step moved = moveTo(scanner, Place::kParamsFirst);
        paramsMet_ = paramsMet_ || moved == Step::kAdvanced;
        return moved;
    }
    if (!escaped && *key == kSessionIdKey) {
        std::optional<std::string> id;
        if (scanner.peek('"')) {
            bool idEscaped = false;
            const auto text = scanner.string(idEscaped);
            if (!text) {
                return failed();
            }
            if (!idEscaped && text->size() <= kLongestSessionId) {
                id.emplace(*text);
            }
        } else if (!scanner.skipValue()) {
            return failed();
        }
        // A later "sessionId" is the one the parser keeps.
        const Step moved = moveTo(scanner, Place::kTopNext);
        if (moved == Step::kAdvanced) {
            sessionId_ = std::move(id);
        }
        return moved;
    }
    return scanner.skipValue() ? moveTo(scanner, Place::kTopNext) : failed();
}

DocumentHead::Step DocumentHead::paramsMember(JsonScanner& scanner) {
    const auto failed = [&scanner] { return scanner.atEnd() ? Step::kMore : Step::kNone; };
    bool escaped = false;
    const auto key = scanner.string(escaped);
    if (!key || !scanner.take(':')) {
        return failed();
    }
    if (!escaped && *key == jsonkey::cms_sign::kDataForSign && scanner.take('"')) {
        return Step::kText;
    }
    return scanner.skipValue() ? moveTo(scanner, Place::kParamsNext) : failed();
}

DocumentHead::Step DocumentHead::moveTo(const JsonScanner& scanner, Place next) {
    if (scanner.atEnd()) {
        return Step::kMore;
    }
    place_ = next;
    return Step::kAdvanced;
}
