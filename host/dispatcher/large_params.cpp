#include "host/dispatcher/large_params.h"

#include <algorithm>
#include <optional>

namespace {

constexpr std::string_view kParamsKey = "params";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A forward scan over the body that knows just enough JSON to skip values
// and find keys; any surprise ends it without a result.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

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

    // A string at the current place: its raw content and whether it holds
    // an escape. Nothing when there is none.
    std::optional<std::string_view> string(bool& escaped) {
        escaped = false;
        if (!take('"')) {
            return std::nullopt;
        }
        const size_t start = position_;
        // The texts worth cutting are hundreds of megabytes: the quote and the
        // escapes are searched for a block at a time, not a character, and
        // each part of the text is searched once.
        size_t quote = text_.find('"', position_);
        while (quote != std::string_view::npos) {
            const size_t escape = text_.substr(0, quote).find('\\', position_);
            if (escape == std::string_view::npos) {
                position_ = quote + 1;
                return text_.substr(start, quote - start);
            }
            escaped = true;
            position_ = escape + 2;
            if (position_ > quote) {
                // The escape took the quote itself.
                quote = text_.find('"', position_);
            }
        }
        position_ = text_.size();
        return std::nullopt;
    }

    // Skips any one value; false when the text ends or breaks first.
    bool skipValue() {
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
                if (!skipValue()) {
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
    std::string_view text_;
    size_t position_ = 0;
};

struct Cut {
    size_t begin;  // first character inside the quotes
    size_t end;    // the closing quote
    std::string key;
};

// The cuts inside the "params" object at the scanner's place.
bool scanParams(Scanner& scanner, std::string_view body, const std::vector<std::string_view>& keys,
                std::vector<Cut>& cuts) {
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
        const bool wanted = !escaped && std::find(keys.begin(), keys.end(), *key) != keys.end();
        if (wanted && scanner.peek('"')) {
            bool valueEscaped = false;
            const auto value = scanner.string(valueEscaped);
            if (!value) {
                return false;
            }
            if (!valueEscaped) {
                const size_t begin = static_cast<size_t>(value->data() - body.data());
                cuts.push_back({begin, begin + value->size(), std::string(*key)});
            }
        } else if (!scanner.skipValue()) {
            return false;
        }
    } while (scanner.take(','));
    return scanner.take('}');
}

}  // namespace

CutBody cutParams(std::string_view body, const std::vector<std::string_view>& keys) {
    Scanner scanner(body);
    std::vector<Cut> cuts;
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
            if (params ? !scanParams(scanner, body, keys, cuts) : !scanner.skipValue()) {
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
    return result;
}
