#include "host/dispatcher/large_params.h"

#include <emmintrin.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/request_limits.h"
#include "host/dispatcher/document_text.h"

namespace {

constexpr std::string_view kParamsKey = "params";
constexpr std::string_view kIdKey = "id";
constexpr std::string_view kPropertyValueKey = "propertyValue";
// Longer than any key the scan looks for written with escapes alone
// ("\u0070..." is six characters a letter).
constexpr size_t kLongestEscapedKey = 6 * kPropertyValueKey.size();

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A forward scan over the body that knows just enough JSON to skip values
// and find keys; any surprise ends it without a result.
class Scanner {
public:
    // With releaseScanned, the whole pages of long strings are dropped as
    // the scan passes them (see cutParams).
    Scanner(std::string_view text, bool releaseScanned)
        : text_(text), releaseScanned_(releaseScanned) {}

    void skipBlanks() {
        while (position_ < text_.size() && isBlank(text_[position_])) {
            ++position_;
        }
    }
    bool take(char c) {
        skipBlanks();
        if (position_ < text_.size() && text_[position_] == c) {
            ++position_;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        skipBlanks();
        return position_ < text_.size() && text_[position_] == c;
    }
    size_t position() const { return position_; }

    // A key at the current place as the parser reads it, escapes decoded;
    // a key too long to be one the scan looks for comes back as it was
    // written. Nothing when there is no string or it is malformed.
    std::optional<std::string> key() {
        bool needsParser = false;
        const auto raw = string(needsParser);
        if (!raw) {
            return std::nullopt;
        }
        if (!needsParser || raw->size() > kLongestEscapedKey) {
            return std::string(*raw);
        }
        try {
            return nlohmann::json::parse("\"" + std::string(*raw) + "\"").get<std::string>();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Skips one value and answers its text.
    std::optional<std::string_view> value() {
        skipBlanks();
        const size_t start = position_;
        if (!skipValue()) {
            return std::nullopt;
        }
        return text_.substr(start, position_ - start);
    }

    // A string at the current place: its raw content and whether only the
    // JSON parser can read it (an escape, a control character or a byte
    // outside ASCII in it). Nothing when there is none.
    std::optional<std::string_view> string(bool& needsParser) {
        needsParser = false;
        if (!take('"')) {
            return std::nullopt;
        }
        const size_t start = position_;
        return stringFrom(start, needsParser);
    }

    // As string, for a text that is most likely hex digits: they are decoded
    // into bytes as the scan passes them. bytes holds them when every
    // character up to the closing quote was one of an even number of digits,
    // and nothing otherwise (the text is then scanned as any other).
    std::optional<std::string_view> hexString(bool& needsParser, std::optional<Bytes>& bytes) {
        needsParser = false;
        bytes.reset();
        if (!take('"')) {
            return std::nullopt;
        }
        const size_t start = position_;
        HexDigitAppender appender((text_.size() - start) / 2);
        const char* const data = text_.data();
        while (position_ < text_.size()) {
            const size_t stepEnd = std::min(text_.size(), position_ + kReleaseStep);
            const size_t stop =
                static_cast<size_t>(appender.append(data + position_, data + stepEnd) - data);
            if (releaseScanned_ && stop == stepEnd) {
                releaseMappedText(text_.substr(position_, stop - position_));
            }
            position_ = stop;
            if (stop != stepEnd) {
                break;
            }
        }
        if (position_ < text_.size() && text_[position_] == '"') {
            ++position_;
            bytes = appender.take();
            return text_.substr(start, position_ - 1 - start);
        }
        return stringFrom(start, needsParser);
    }

    // Scans on from position to the end of the string whose text begins at
    // start; the text up to position holds nothing the parser must see.
    std::optional<std::string_view> stringFrom(size_t start, bool& needsParser) {
        // The texts worth cutting are hundreds of megabytes: one pass finds
        // the closing quote and whatever the parser must see, sixteen
        // characters at a time.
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
            position_ += c == '\\' ? 2 : 1;
        }
    }

    // Skips any one value; false when the text ends or breaks first, or when
    // it nests deeper than a request may (every body passes here, and a
    // page's deep nesting must not run the worker's stack out).
    bool skipValue(size_t depth = 0) {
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
            if (depth >= limits::kMaxJsonDepth) {
                return false;
            }
            const char close = c == '{' ? '}' : ']';
            ++position_;
            if (take(close)) {
                return true;
            }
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
        const size_t start = position_;
        while (position_ < text_.size() && text_[position_] != ',' && text_[position_] != '}' &&
               text_[position_] != ']' && !isBlank(text_[position_])) {
            ++position_;
        }
        return position_ > start;
    }

private:
    // The first quote, backslash, control character or non-ASCII byte from
    // position on; the text's size when there is none.
    size_t nextSpecial(size_t position) const {
        const char* data = text_.data();
        const size_t size = text_.size();
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(' ');
        size_t unreleased = position;
        for (; position + 16 <= size; position += 16) {
            const __m128i chunk =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + position));
            // Signed: the bytes from 0x80 on count as below the space too.
            const __m128i hits = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                _mm_cmplt_epi8(chunk, space));
            const int mask = _mm_movemask_epi8(hits);
            if (mask != 0) {
                return position + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            }
            if (releaseScanned_ && position - unreleased >= kReleaseStep) {
                releaseMappedText(text_.substr(unreleased, position - unreleased));
                unreleased = position;
            }
        }
        for (; position < size; ++position) {
            const auto c = static_cast<unsigned char>(data[position]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
                return position;
            }
        }
        return size;
    }

    // Scanned text dropped per step, half a megabyte: the pages cost a cheap
    // fault each to map again from the file's cache when the text is read.
    static constexpr size_t kReleaseStep = 512 * 1024;

    std::string_view text_;
    bool releaseScanned_;
    size_t position_ = 0;
};

struct Cut {
    size_t begin;  // first character inside the quotes
    size_t end;    // the closing quote
    std::string key;
};

// The bytes of a hex text decoded by the scan, and where the text begins.
struct DecodedText {
    size_t begin = 0;
    Bytes bytes;
};

// The cuts inside the "params" object at the scanner's place, and the bytes
// of the last text of hexKey that the scan decoded.
bool scanParams(Scanner& scanner, std::string_view body, const std::vector<std::string_view>& keys,
                size_t largeText, std::string_view hexKey, std::vector<Cut>& cuts,
                std::optional<DecodedText>& decoded) {
    if (!scanner.take('{')) {
        return scanner.skipValue();
    }
    if (scanner.take('}')) {
        return true;
    }
    do {
        bool escaped = false;
        const auto key = scanner.string(escaped);
        if (!key || !scanner.take(':')) {
            return false;
        }
        if (escaped) {
            // Unescaped, it may repeat a key cut earlier; better not guess.
            return false;
        }
        const bool named = std::find(keys.begin(), keys.end(), *key) != keys.end();
        bool cut = false;
        if (scanner.peek('"')) {
            bool valueEscaped = false;
            std::optional<Bytes> bytes;
            const auto value = named && *key == hexKey ? scanner.hexString(valueEscaped, bytes)
                                                       : scanner.string(valueEscaped);
            if (!value) {
                return false;
            }
            if (bytes) {
                decoded.emplace(DecodedText{static_cast<size_t>(value->data() - body.data()),
                                            std::move(*bytes)});
            }
            if (!valueEscaped && (named || value->size() >= largeText)) {
                const size_t begin = static_cast<size_t>(value->data() - body.data());
                cuts.push_back({begin, begin + value->size(), std::string(*key)});
                cut = true;
            }
        } else if (!scanner.skipValue()) {
            return false;
        }
        if (!cut) {
            // JSON keeps a key's last value: an earlier cut of it is left in.
            std::erase_if(cuts, [&](const Cut& earlier) { return earlier.key == *key; });
        }
    } while (scanner.take(','));
    return scanner.take('}');
}

}  // namespace

CutBody cutParams(std::string_view body, const std::vector<std::string_view>& keys,
                  size_t largeText, bool releaseScanned, std::string_view hexKey) {
    Scanner scanner(body, releaseScanned);
    std::vector<Cut> cuts;
    std::optional<DecodedText> decoded;
    if (!scanner.take('{')) {
        return {};
    }
    int paramsSeen = 0;
    if (!scanner.take('}')) {
        do {
            bool escaped = false;
            const auto key = scanner.string(escaped);
            if (!key || !scanner.take(':')) {
                return {};
            }
            const bool params = !escaped && *key == kParamsKey;
            // With "params" twice the parser keeps the last; better not guess.
            if (params && ++paramsSeen > 1) {
                return {};
            }
            if (params ? !scanParams(scanner, body, keys, largeText, hexKey, cuts, decoded)
                       : !scanner.skipValue()) {
                return {};
            }
        } while (scanner.take(','));
        if (!scanner.take('}')) {
            return {};
        }
    }
    CutBody result;
    if (cuts.empty()) {
        return result;
    }
    size_t copied = 0;
    for (const Cut& cut : cuts) {
        result.rest.append(body.substr(copied, cut.begin - copied));
        // A key given twice: JSON keeps the last value, so does this.
        result.values[cut.key] = body.substr(cut.begin, cut.end - cut.begin);
        copied = cut.end;
    }
    result.rest.append(body.substr(copied));
    // Only the bytes of the text that is cut last count.
    const auto hexText = result.values.find(hexKey);
    if (decoded && hexText != result.values.end() &&
        hexText->second.data() == body.data() + decoded->begin) {
        result.hexBytes = std::move(decoded->bytes);
    }
    return result;
}

EnvelopeMembers scanEnvelope(std::string_view body, bool releaseScanned) {
    Scanner scanner(body, releaseScanned);
    EnvelopeMembers members;
    if (!scanner.take('{')) {
        return {};
    }
    if (scanner.take('}')) {
        return members;
    }
    do {
        const auto key = scanner.key();
        if (!key || !scanner.take(':')) {
            return {};
        }
        if (*key == kIdKey) {
            members.id = scanner.value();
            if (!members.id) {
                return {};
            }
        } else if (*key == kParamsKey) {
            // The parser keeps the last "params", and with it its members.
            members.propertyValue.reset();
            if (!scanner.take('{')) {
                if (!scanner.skipValue()) {
                    return {};
                }
                continue;
            }
            if (scanner.take('}')) {
                continue;
            }
            do {
                const auto member = scanner.key();
                if (!member || !scanner.take(':')) {
                    return {};
                }
                const auto value = scanner.value();
                if (!value) {
                    return {};
                }
                if (*member == kPropertyValueKey) {
                    members.propertyValue = value;
                }
            } while (scanner.take(','));
            if (!scanner.take('}')) {
                return {};
            }
        } else if (!scanner.skipValue()) {
            return {};
        }
    } while (scanner.take(','));
    if (!scanner.take('}')) {
        return {};
    }
    scanner.skipBlanks();
    if (scanner.position() != body.size()) {
        return {};
    }
    return members;
}
