/*
 * Walks a JSON text once from front to back and hands out keys, strings and whole values as views
 * into it, so the caller's text must outlive them. One shared position drives the scan: each step
 * starts where the last one ended, and a failed step leaves the position where it stopped instead
 * of rewinding, which is what atEnd judges by. Strings are searched sixteen bytes at a time or
 * decoded as hex digits on the way, and both paths report their progress through passed, which
 * drops pages and informs the breaks.
 */
#include "host/dispatcher/json_scanner.h"

#include <emmintrin.h>

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "common/request_limits.h"
#include "host/dispatcher/document_text.h"
#include "host/dispatcher/read_breaks.h"

namespace {

// Longer than any key the envelope's scans look for, "propertyValue" the
// longest, written with escapes alone ("\u0070..." is six characters a
// letter).
constexpr std::size_t kLongestEscapedKey = 6 * std::string_view("propertyValue").size();

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

void JsonScanner::skipBlanks() {
    while (position_ < text_.size() && isBlank(text_[position_])) {
        ++position_;
    }
}

bool JsonScanner::take(char c) {
    skipBlanks();
    if (position_ < text_.size() && text_[position_] == c) {
        ++position_;
        return true;
    }
    return false;
}

// Leaves c itself in place, but the blanks before it are consumed for good.
bool JsonScanner::peek(char c) {
    skipBlanks();
    return position_ < text_.size() && text_[position_] == c;
}

std::optional<std::string> JsonScanner::key() {
    return readKey(true);
}

std::optional<std::string> JsonScanner::decodedKey() {
    return readKey(false);
}

// A key without special characters is copied as it stands; the JSON parser runs only for one that
// string has flagged, and only up to 78 raw characters (6 for each of the 13 letters of
// "propertyValue").
std::optional<std::string> JsonScanner::readKey(bool longAsWritten) {
    bool needsParser = false;
    const auto raw = string(needsParser);
    if (!raw) {
        return std::nullopt;
    }
    if (!needsParser) {
        return std::string(*raw);
    }
    if (raw->size() > kLongestEscapedKey) {
        return longAsWritten ? std::optional<std::string>(*raw) : std::nullopt;
    }
    try {
        // The raw content has lost its quotes, so they are put back to make a complete JSON text.
        // A bad escape, a bare control character or broken UTF-8 makes the parser throw, and the
        // key is then refused.
        return nlohmann::json::parse("\"" + std::string(*raw) + "\"").get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string_view> JsonScanner::value() {
    skipBlanks();
    // Taken after the blanks, so the answered text begins at the value's first character and ends
    // right after its last.
    const std::size_t start = position_;
    if (!skipValue()) {
        return std::nullopt;
    }
    return text_.substr(start, position_ - start);
}

std::optional<std::string_view> JsonScanner::string(bool& needsParser) {
    needsParser = false;
    if (!take('"')) {
        return std::nullopt;
    }
    const std::size_t start = position_;
    return stringFrom(start, needsParser);
}

std::optional<std::string_view> JsonScanner::hexString(bool& needsParser,
                                                       std::optional<Bytes>& bytes) {
    needsParser = false;
    bytes.reset();
    if (!take('"')) {
        return std::nullopt;
    }
    const std::size_t start = position_;
    // Two digits make one byte, so half of what is left of the text bounds the output, whatever
    // follows the closing quote.
    HexDigitAppender appender((text_.size() - start) / 2);
    const char* const data = text_.data();
    const std::size_t step = scanStep();
    while (position_ < text_.size()) {
        const std::size_t stepEnd = std::min(text_.size(), position_ + step);
        const auto stop =
            static_cast<std::size_t>(appender.append(data + position_, data + stepEnd) - data);
        // Pages are dropped only for a step decoded to its end; after an early stop the scan goes
        // on reading from that place.
        passed(position_, stop, stop == stepEnd);
        position_ = stop;
        if (stop != stepEnd) {
            break;
        }
    }
    // The digits count only if the quote comes right after a whole pair. With ABC before the
    // quote, the appender takes AB and stops at C, so bytes stays empty and the scan goes on as
    // for any string.
    if (position_ < text_.size() && text_[position_] == '"') {
        ++position_;
        bytes = appender.take();
        return text_.substr(start, position_ - 1 - start);
    }
    return stringFrom(start, needsParser);
}

std::optional<std::string_view> JsonScanner::stringFrom(std::size_t start, bool& needsParser) {
    // The texts worth cutting are hundreds of megabytes: one pass finds the
    // closing quote and whatever the parser must see, sixteen characters at
    // a time.
    for (;;) {
        position_ = nextSpecial(position_);
        if (position_ >= text_.size()) {
            return std::nullopt;
        }
        const char c = text_[position_];
        if (c == '"') {
            ++position_;
            return text_.substr(start, position_ - 1 - start);
        }
        needsParser = true;
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string.
        position_ += c == '\\' ? 2 : 1;
    }
}

bool JsonScanner::skipValue(std::size_t depth) {
    skipBlanks();
    if (position_ >= text_.size()) {
        return false;
    }
    const char c = text_[position_];
    if (c == '"') {
        bool escaped = false;
        return string(escaped).has_value();
    }
    if (c == '{' || c == '[') {
        // The outermost value has depth 0, so exactly kMaxJsonDepth nested containers pass and the
        // next one is refused.
        if (depth >= limits::kMaxJsonDepth) {
            return false;
        }
        const char close = c == '{' ? '}' : ']';
        ++position_;
        if (take(close)) {
            return true;
        }
        // After a comma another member or element must follow: in [1,] the second round meets the
        // bracket, finds an empty value and fails.
        do {
            if (c == '{') {
                bool escaped = false;
                if (!string(escaped) || !take(':')) {
                    return false;
                }
            }
            if (!skipValue(depth + 1)) {
                return false;
            }
        } while (take(','));
        return take(close);
    }
    // A number, true, false or null.
    const std::size_t start = position_;
    // The run is not checked for spelling, so 12abc passes as a value here; only an empty run
    // fails.
    while (position_ < text_.size() && text_[position_] != ',' && text_[position_] != '}' &&
           text_[position_] != ']' && !isBlank(text_[position_])) {
        ++position_;
    }
    return position_ > start;
}

std::size_t JsonScanner::scanStep() const {
    return breaks_ != nullptr ? std::min(kReleaseStep, breaks_->sliceBytes()) : kReleaseStep;
}

void JsonScanner::passed(std::size_t from, std::size_t to, bool release) {
    if (releaseScanned_ && release) {
        releaseMappedText(text_.substr(from, to - from));
    }
    if (breaks_ != nullptr) {
        breaks_->passed(to - from);
    }
}

std::size_t JsonScanner::nextSpecial(std::size_t position) {
    const char* data = text_.data();
    const std::size_t size = text_.size();
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(' ');
    const std::size_t step = scanStep();
    std::size_t unreleased = position;
    std::size_t found = size;
    for (; position + 16 <= size; position += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + position));
        // Signed: the bytes from 0x80 on count as below the space too.
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
            _mm_cmplt_epi8(chunk, space));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) {
            // The lowest set bit is the earliest hit: a quote as the chunk's fourth byte gives
            // mask 8, hence position + 3.
            found = position + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            break;
        }
        // Covers only the chunks before this one, and runs between chunks so that the breaks are
        // heard regularly within a long string.
        if (position - unreleased >= step) {
            passed(unreleased, position, true);
            unreleased = position;
        }
    }
    // A hit above is always below size, so size still means none. Fewer than sixteen bytes are
    // left, too few for a load inside the text, and are tested singly for the same set of
    // characters.
    if (found == size) {
        for (; position < size; ++position) {
            const auto c = static_cast<unsigned char>(data[position]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
                found = position;
                break;
            }
        }
    }
    // The rest of the text up to what was found stays: the caller reads on.
    passed(unreleased, found, false);
    return found;
}
