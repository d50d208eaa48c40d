#include "pki/x509_name.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/code_pages.h"
#include "pki/der.h"

namespace x509name {

namespace {

// The string types whose values are compared as text; any other keeps its
// bytes.
using der::kBmpString;
using der::kIa5String;
using der::kPrintableString;
using der::kUtf8String;
constexpr uint8_t kT61String = 0x14;
constexpr uint8_t kVisibleString = 0x1A;
constexpr uint8_t kUniversalString = 0x1C;

constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr char32_t kFirstSurrogate = 0xD800;
constexpr char32_t kLastSurrogate = 0xDFFF;

// A value that is not text in its own type: the name has no canonical form.
struct UnreadableValue {};

void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint > kLastCodePoint ||
        (codePoint >= kFirstSurrogate && codePoint <= kLastSurrogate)) {
        throw UnreadableValue();
    }
    utils::appendUtf8(out, codePoint);
}

// Big-endian code units of a fixed width, each one character.
std::string fromFixedWidth(const Bytes& value, size_t width) {
    if (value.size() % width != 0) {
        throw UnreadableValue();
    }
    std::string text;
    for (size_t at = 0; at < value.size(); at += width) {
        char32_t codePoint = 0;
        for (size_t i = 0; i < width; ++i) {
            codePoint = (codePoint << 8) | value[at + i];
        }
        appendUtf8(text, codePoint);
    }
    return text;
}

std::string textOf(uint8_t tag, const Bytes& value) {
    switch (tag) {
        case kUtf8String:
            if (!utils::isUtf8(value)) {
                throw UnreadableValue();
            }
            return std::string(value.begin(), value.end());
        case kBmpString:
            return fromFixedWidth(value, 2);
        case kUniversalString:
            return fromFixedWidth(value, 4);
        default:
            return fromFixedWidth(value, 1);
    }
}

bool isTextType(uint8_t tag) {
    return tag == kUtf8String || tag == kPrintableString || tag == kT61String ||
           tag == kIa5String || tag == kVisibleString || tag == kUniversalString ||
           tag == kBmpString;
}

// White space of the C locale; bytes of multi-byte characters are never
// white space.
bool isAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string folded(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && isAsciiSpace(text[first])) {
        ++first;
    }
    while (last > first && isAsciiSpace(text[last - 1])) {
        --last;
    }
    std::string out;
    out.reserve(last - first);
    for (size_t at = first; at < last; ++at) {
        const char c = text[at];
        if (isAsciiSpace(c)) {
            if (!isAsciiSpace(text[at - 1])) {
                out.push_back(' ');
            }
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

Bytes canonicalValue(const Bytes& value) {
    const Tlv element(value);
    if (!isTextType(element.tag())) {
        return value;
    }
    return der::encodeUtf8String(folded(textOf(element.tag(), element.value())));
}

Bytes canonicalAttribute(const Bytes& attribute) {
    const der::ElementList parts = der::decodeSequence(attribute);
    if (parts.size() != 2 || parts[0].front() != der::kObjectIdentifier) {
        throw Asn1DecodingError();
    }
    return der::encodeSequence({parts[0], canonicalValue(parts[1])});
}

// An RDN's attributes sorted as a DER SET OF sorts them, repeats kept.
Bytes canonicalRdn(const Bytes& rdn) {
    if (rdn.empty() || rdn.front() != der::kSet) {
        throw Asn1DecodingError();
    }
    std::vector<Bytes> attributes;
    for (const Bytes& attribute : der::splitElements(Tlv(rdn).value())) {
        attributes.push_back(canonicalAttribute(attribute));
    }
    std::sort(attributes.begin(), attributes.end());
    Bytes body;
    for (const Bytes& attribute : attributes) {
        body.insert(body.end(), attribute.begin(), attribute.end());
    }
    return der::encodeTagged(der::kSet, body);
}

}  // namespace

std::optional<Bytes> canonicalForm(const Bytes& name) {
    try {
        Bytes form;
        for (const Bytes& rdn : der::decodeSequence(name, true)) {
            const Bytes canonical = canonicalRdn(rdn);
            form.insert(form.end(), canonical.begin(), canonical.end());
        }
        return form;
    } catch (const Asn1DecodingError&) {
        return std::nullopt;
    } catch (const UnreadableValue&) {
        return std::nullopt;
    }
}

bool sameName(const Bytes& left, const Bytes& right) {
    const std::optional<Bytes> leftForm = canonicalForm(left);
    const std::optional<Bytes> rightForm = canonicalForm(right);
    if (leftForm && rightForm) {
        return *leftForm == *rightForm;
    }
    return left == right;
}

bool isEmptyName(const Bytes& name) {
    const std::optional<Bytes> form = canonicalForm(name);
    return form && form->empty();
}

}  // namespace x509name
