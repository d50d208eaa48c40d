#include "host/dispatcher/large_params.h"

#include <algorithm>
#include <optional>
#include <string>

#include "host/dispatcher/json_scanner.h"

namespace {

constexpr std::string_view kParamsKey = "params";
constexpr std::string_view kIdKey = "id";
constexpr std::string_view kPropertyValueKey = "propertyValue";
struct Cut {
    size_t begin;  // first character inside the quotes
    size_t end;    // the closing quote
    std::string key;
    bool escaped;
};

// The bytes of a hex text decoded by the scan, and where the text begins.
struct DecodedText {
    size_t begin = 0;
    Bytes bytes;
};

// The cuts inside the "params" object at the scanner's place, and the bytes
// of the last text of hexKey that the scan decoded.
bool scanParams(JsonScanner& scanner, std::string_view body,
                const std::vector<std::string_view>& keys, size_t largeText,
                std::string_view hexKey, std::string_view escapedKey, std::vector<Cut>& cuts,
                std::optional<DecodedText>& decoded) {
    if (!scanner.take('{')) {
        return scanner.skipValue();
    }
    if (scanner.take('}')) {
        return true;
    }
    do {
        // Read as the parser reads it: it may repeat a key cut earlier.
        const auto key = scanner.decodedKey();
        if (!key || !scanner.take(':')) {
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
            const bool escapedCut = valueEscaped && !escapedKey.empty() && *key == escapedKey;
            if ((!valueEscaped || escapedCut) && (named || value->size() >= largeText)) {
                const size_t begin = static_cast<size_t>(value->data() - body.data());
                cuts.push_back({begin, begin + value->size(), std::string(*key), escapedCut});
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
                  size_t largeText, bool releaseScanned, std::string_view hexKey,
                  std::string_view escapedKey, ReadBreaks* breaks) {
    JsonScanner scanner(body, releaseScanned, breaks);
    std::vector<Cut> cuts;
    std::optional<DecodedText> decoded;
    if (!scanner.take('{')) {
        return {};
    }
    int paramsSeen = 0;
    if (!scanner.take('}')) {
        do {
            // One written as too long to decode is no "params".
            const auto key = scanner.key();
            if (!key || !scanner.take(':')) {
                return {};
            }
            const bool params = *key == kParamsKey;
            // With "params" twice the parser keeps the last; better not guess.
            if (params && ++paramsSeen > 1) {
                return {};
            }
            if (params
                    ? !scanParams(scanner, body, keys, largeText, hexKey, escapedKey, cuts, decoded)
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
        if (cut.escaped) {
            result.escaped.insert(cut.key);
        } else {
            result.escaped.erase(cut.key);
        }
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
    JsonScanner scanner(body, releaseScanned);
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
