#include "pki/der.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "common/code_pages.h"
#include "common/message_catalog.h"
#include "common/oid_der.h"
#include "common/text_utils.h"

const char* Asn1DecodingError::what() const noexcept {
    try {
        return asn1Messages.text("ASN1-001001");
    } catch (...) {
        return "ASN1-001001";
    }
}

namespace {

constexpr std::size_t kMaxArcBytes = 20;

struct ElementHeader {
    uint8_t tag = 0;
    std::size_t headerSize = 0;
    std::size_t valueSize = 0;
};

// Reads tag and length and checks that the whole element lies inside data.
// Sizes are added in 64 bits, so a four-byte length cannot wrap around.
ElementHeader readHeader(const uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 2) {
        throw Asn1DecodingError();
    }
    ElementHeader header;
    header.tag = data[0];
    const uint8_t first = data[1];
    uint64_t length = 0;
    uint64_t headerSize = 2;
    if (first < 0x80) {
        length = first;
    } else if (first == 0x80) {
        length = 0;
    } else if (first <= 0x84) {
        const std::size_t count = first & 0x7F;
        if (size < 2 + count) {
            throw Asn1DecodingError();
        }
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | data[2 + i];
        }
        headerSize += count;
    } else {
        throw Asn1DecodingError();
    }
    if (headerSize + length > static_cast<uint64_t>(size)) {
        throw Asn1DecodingError();
    }
    header.headerSize = static_cast<std::size_t>(headerSize);
    header.valueSize = static_cast<std::size_t>(length);
    return header;
}

// The element at the start of der, which must carry the tag.
ElementHeader readTypedHeader(const uint8_t* data, std::size_t size, uint8_t expectedTag) {
    const ElementHeader header = readHeader(data, size);
    if (header.tag != expectedTag) {
        throw Asn1DecodingError();
    }
    return header;
}

// The value of the element at the start of der, which must carry the tag,
// copied once.
Bytes readTypedValue(const Bytes& der, uint8_t expectedTag) {
    const ElementHeader header = readTypedHeader(der.data(), der.size(), expectedTag);
    const uint8_t* value = der.data() + header.headerSize;
    return Bytes(value, value + header.valueSize);
}

// Minimal length octets into out (at least five bytes); how many were written.
std::size_t writeLengthOctets(std::size_t size, uint8_t* out) {
    if (size < 0x80) {
        out[0] = static_cast<uint8_t>(size);
        return 1;
    }
    if (size > 0xFFFFFFFFu) {
        throw std::length_error("DER value longer than 4 GiB");
    }
    std::size_t count = 1;
    while (count < 4 && (size >> (8 * count)) != 0) {
        ++count;
    }
    out[0] = static_cast<uint8_t>(0x80 | count);
    for (std::size_t i = 0; i < count; ++i) {
        out[1 + i] = static_cast<uint8_t>(size >> (8 * (count - 1 - i)));
    }
    return 1 + count;
}

// Tag and minimal length octets in a buffer with room for the value, so that
// appending it allocates nothing more.
Bytes headerWithRoom(uint8_t tag, std::size_t valueSize) {
    uint8_t length[5];
    const std::size_t lengthSize = writeLengthOctets(valueSize, length);
    Bytes out;
    out.reserve(1 + lengthSize + valueSize);
    out.push_back(tag);
    out.insert(out.end(), length, length + lengthSize);
    return out;
}

// The element re-encoded with minimal length octets, in one allocation.
Bytes minimalElement(uint8_t tag, const uint8_t* value, std::size_t valueSize) {
    Bytes out = headerWithRoom(tag, valueSize);
    out.insert(out.end(), value, value + valueSize);
    return out;
}

template <typename Visit>
void forEachElement(const uint8_t* body, std::size_t size, Visit visit) {
    std::size_t position = 0;
    while (position < size) {
        const uint8_t* at = body + position;
        const ElementHeader header = readHeader(at, size - position);
        visit(at, header);
        position += header.headerSize + header.valueSize;
    }
}

der::ElementList splitRange(const uint8_t* body, std::size_t size) {
    der::ElementList elements;
    forEachElement(body, size, [&](const uint8_t* at, const ElementHeader& header) {
        elements.push_back(minimalElement(header.tag, at + header.headerSize, header.valueSize));
    });
    return elements;
}

// Decimal digits of an arbitrarily long unsigned number, least significant
// first, so that OID arcs wider than 64 bits print exactly.
class DecimalNumber {
public:
    void multiplyAdd(unsigned factor, unsigned addend) {
        unsigned carry = addend;
        for (auto& digit : digits_) {
            const unsigned value = digit * factor + carry;
            digit = static_cast<uint8_t>(value % 10);
            carry = value / 10;
        }
        while (carry != 0) {
            digits_.push_back(static_cast<uint8_t>(carry % 10));
            carry /= 10;
        }
    }

    std::string text() const {
        if (digits_.empty()) {
            return "0";
        }
        std::string result;
        result.reserve(digits_.size());
        for (auto it = digits_.rbegin(); it != digits_.rend(); ++it) {
            result.push_back(static_cast<char>('0' + *it));
        }
        return result;
    }

private:
    std::vector<uint8_t> digits_;  // no leading (most significant) zeros
};

// The bytes of one sub-identifier starting at position: up to and including
// the first byte without bit 0x80. A sub-identifier that the value cuts off
// fails.
std::size_t subIdentifierEnd(const Bytes& value, std::size_t position) {
    while (position < value.size() && (value[position] & 0x80) != 0) {
        ++position;
    }
    if (position >= value.size()) {
        throw Asn1DecodingError();
    }
    return position + 1;
}

// The arcs of a text made of decimal numbers joined by single dots, the form
// every OID of the tables and of decoded DER has, read without the general
// reader's copies. False for any other text, which that reader takes.
bool readPlainArcs(std::string_view text, uint32_t* arcs, std::size_t& count) {
    constexpr uint32_t kMaxArc = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
    count = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t start = at;
        uint32_t value = 0;
        bool tooLarge = false;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            const auto digit = static_cast<uint32_t>(text[at] - '0');
            tooLarge = tooLarge || value > (kMaxArc - digit) / 10;
            value = tooLarge ? value : value * 10 + digit;
        }
        if (at == start || (at < text.size() && text[at] != '.')) {
            return false;
        }
        if (tooLarge || count == der::kMaxOidArcs) {
            throw Asn1DecodingError();
        }
        arcs[count++] = value;
        if (at == text.size()) {
            return true;
        }
        ++at;  // the dot
        if (at == text.size()) {
            return false;
        }
    }
}

// One arc of OID text as the C library reads a signed 32-bit number: blanks
// before it are skipped and reading stops at the first non-digit.
int32_t parseArc(const std::string& part) {
    try {
        std::size_t used = 0;
        const long value = std::stol(part, &used, 10);
        if (value < std::numeric_limits<int32_t>::min() ||
            value > std::numeric_limits<int32_t>::max()) {
            throw Asn1DecodingError();
        }
        return static_cast<int32_t>(value);
    } catch (const std::invalid_argument&) {
        throw Asn1DecodingError();
    } catch (const std::out_of_range&) {
        throw Asn1DecodingError();
    }
}

Bytes wrap(uint8_t tag, const Bytes& content) {
    return minimalElement(tag, content.data(), content.size());
}

// The elements joined under one tag, written once into a buffer of the
// final size.
template <typename Elements>
Bytes wrapAll(uint8_t tag, const Elements& elements) {
    std::size_t total = 0;
    for (const auto& element : elements) {
        total += element.size();
    }
    Bytes out = headerWithRoom(tag, total);
    for (const auto& element : elements) {
        out.insert(out.end(), element.begin(), element.end());
    }
    return out;
}

}  // namespace

Tlv::Tlv(const Bytes& der) : Tlv(der.data(), der.size()) {}

Tlv::Tlv(const uint8_t* data, std::size_t size) {
    const ElementHeader header = readHeader(data, size);
    tag_ = header.tag;
    const uint8_t* begin = data + header.headerSize;
    value_.assign(begin, begin + header.valueSize);
}

Tlv::Tlv(uint8_t tag, Bytes value) : tag_(tag), value_(std::move(value)) {}

Bytes Tlv::encode() const {
    Bytes out;
    appendTo(out);
    return out;
}

void Tlv::appendTo(Bytes& out) const {
    const Bytes length = encodeLength();
    out.reserve(out.size() + 1 + length.size() + value_.size());
    out.push_back(tag_);
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), value_.begin(), value_.end());
}

Bytes Tlv::encodeLength() const {
    return der::encodeLengthOctets(value_.size());
}

Bytes findSimpleTlv(uint8_t tag, const Bytes& data, uint8_t offset) {
    // The offset of a chain element is one byte wide: the chain ends where the
    // next element would start beyond 255 instead of wrapping round to the
    // start, which could loop for ever.
    std::size_t position = offset;
    while (position < data.size() && position <= 0xFF) {
        if (position + 1 >= data.size()) {
            return {};
        }
        const std::size_t length = data[position + 1];
        if (data[position] == tag) {
            if (position + 2 + length > data.size()) {
                return {};
            }
            const auto begin = data.begin() + static_cast<std::ptrdiff_t>(position + 2);
            return Bytes(begin, begin + static_cast<std::ptrdiff_t>(length));
        }
        position += 2 + length;
    }
    return {};
}

namespace der {

Bytes encodeLengthOctets(std::size_t size) {
    uint8_t length[5];
    return Bytes(length, length + writeLengthOctets(size, length));
}

Bytes encodeHeader(uint8_t tag, std::size_t valueSize) {
    Bytes header{tag};
    const Bytes length = encodeLengthOctets(valueSize);
    header.insert(header.end(), length.begin(), length.end());
    return header;
}

std::size_t elementSize(const uint8_t* data, std::size_t size) {
    const ElementHeader header = readHeader(data, size);
    return header.headerSize + header.valueSize;
}

ElementSpan elementAt(const uint8_t* data, std::size_t size) {
    const ElementHeader header = readHeader(data, size);
    return ElementSpan{data, header.headerSize, header.valueSize, header.tag};
}

ElementList splitElements(const Bytes& body) {
    return splitRange(body.data(), body.size());
}

std::vector<ElementSpan> sequenceSpans(const uint8_t* data, std::size_t size, bool allowEmpty) {
    const ElementHeader sequence = readTypedHeader(data, size, kSequence);
    if (sequence.valueSize == 0 && !allowEmpty) {
        throw Asn1DecodingError();
    }
    std::vector<ElementSpan> spans;
    forEachElement(
        data + sequence.headerSize, sequence.valueSize,
        [&](const uint8_t* at, const ElementHeader& header) {
            spans.push_back(ElementSpan{at, header.headerSize, header.valueSize, header.tag});
        });
    return spans;
}

Bytes copyElement(const ElementSpan& element) {
    return minimalElement(element.tag, element.at + element.headerSize, element.valueSize);
}

Bytes encodeBoolean(bool value) {
    return {kBoolean, 0x01, static_cast<uint8_t>(value ? 0xFF : 0x00)};
}

Bytes encodeInteger(uint64_t value) {
    return wrap(kInteger, unsignedIntegerContent(value));
}

Bytes unsignedIntegerContent(uint64_t value) {
    Bytes content = uint64ToBytes(value);
    if ((content.front() & 0x80) != 0) {
        content.insert(content.begin(), 0x00);
    }
    return content;
}

Bytes encodeInteger(const Bytes& content) {
    return wrap(kInteger, content);
}

Bytes uint64ToBytes(uint64_t value) {
    Bytes out;
    for (int shift = 56; shift >= 0; shift -= 8) {
        const auto byte = static_cast<uint8_t>(value >> shift);
        if (byte != 0 || !out.empty() || shift == 0) {
            out.push_back(byte);
        }
    }
    return out;
}

Bytes encodeBitString(const Bytes& bits, uint8_t unusedBits) {
    if (unusedBits > 7) {
        throw std::invalid_argument("incorrect unused bits count");
    }
    Bytes content;
    content.reserve(bits.size() + 1);
    content.push_back(unusedBits);
    content.insert(content.end(), bits.begin(), bits.end());
    return wrap(kBitString, std::move(content));
}

Bytes encodeOctetString(const Bytes& content) {
    return wrap(kOctetString, content);
}

Bytes encodeNull() {
    return {kNull, 0x00};
}

void encodeOidContent(std::string_view dottedText, OidContent& out) {
    out.size = 0;
    if (dottedText.empty()) {
        return;
    }
    uint32_t arcs[kMaxOidArcs];
    std::size_t count = 0;
    if (!readPlainArcs(dottedText, arcs, count)) {
        const std::vector<std::string> parts = utils::split(dottedText, '.', false, false);
        if (parts.size() < 2 || parts.size() > kMaxOidArcs) {
            throw Asn1DecodingError();
        }
        count = 0;
        for (const auto& part : parts) {
            const int32_t arc = parseArc(part);
            if (arc < 0) {
                throw Asn1DecodingError();
            }
            arcs[count++] = static_cast<uint32_t>(arc);
        }
    }
    // Arcs are below 2^31 and at most 255, so the content fits its buffer.
    const bool encoded =
        oid::encodeContent(arcs, count, [&out](uint8_t octet) { out.bytes[out.size++] = octet; });
    if (!encoded) {
        throw Asn1DecodingError();
    }
}

Bytes encodeOid(std::string_view dottedText) {
    if (dottedText.empty()) {
        return {};
    }
    OidContent content;
    encodeOidContent(dottedText, content);
    // Content of at most 1275 bytes: two length octets at most.
    Bytes out;
    out.reserve(4 + content.size);
    out.push_back(kObjectIdentifier);
    if (content.size < 0x80) {
        out.push_back(static_cast<uint8_t>(content.size));
    } else {
        const Bytes length = encodeLengthOctets(content.size);
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.bytes, content.bytes + content.size);
    return out;
}

Bytes encodeUtf8String(std::string_view text) {
    return wrap(kUtf8String, Bytes(text.begin(), text.end()));
}

Bytes encodeSequence(const ElementList& elements) {
    return wrapAll(kSequence, elements);
}

Bytes encodeSet(const ElementSet& elements) {
    return wrapAll(kSet, elements);
}

Bytes encodeTagged(uint8_t tag, const Bytes& content) {
    return wrap(tag, content);
}

Bytes implicitTag0Constructed(const Bytes& element) {
    Bytes out = element;
    if (!out.empty()) {
        out[0] = kContext0Constructed;
    }
    return out;
}

Bytes implicitTag0Primitive(const Bytes& element) {
    Bytes out = element;
    if (!out.empty()) {
        out[0] = kContext0Primitive;
    }
    return out;
}

Bytes decodeInteger(const Bytes& der) {
    return readTypedValue(der, kInteger);
}

uint64_t toUint64(const Bytes& content) {
    uint64_t value = 0;
    const std::size_t count = std::min<std::size_t>(content.size(), 8);
    for (std::size_t i = 0; i < count; ++i) {
        value = (value << 8) | content[i];
    }
    return value;
}

Bytes decodeBitString(const Bytes& der) {
    const Bytes value = readTypedValue(der, kBitString);
    if (value.empty() || value[0] > 7 || (value.size() == 1 && value[0] != 0)) {
        throw Asn1DecodingError();
    }
    return Bytes(value.begin() + 1, value.end());
}

Bytes decodeOctetString(const Bytes& der) {
    return readTypedValue(der, kOctetString);
}

std::string decodeOid(const Bytes& der) {
    const Bytes value = readTypedValue(der, kObjectIdentifier);
    if (value.empty()) {
        return "0.0";
    }
    // The first sub-identifier joins the first two arcs; it is read in 64
    // bits, which any real OID leaves far behind.
    std::size_t position = 0;
    const std::size_t firstEnd = subIdentifierEnd(value, position);
    if (firstEnd - position > 9) {
        throw Asn1DecodingError();
    }
    uint64_t first = 0;
    for (; position < firstEnd; ++position) {
        first = (first << 7) | (value[position] & 0x7F);
    }
    std::string text;
    if (first < 40) {
        text = "0." + std::to_string(first);
    } else if (first < 80) {
        text = "1." + std::to_string(first - 40);
    } else {
        text = "2." + std::to_string(first - 80);
    }
    while (position < value.size()) {
        const std::size_t end = subIdentifierEnd(value, position);
        // Printing is quadratic in the length of an arc; 20 bytes hold 140
        // bits, more than the 128-bit UUID arcs under 2.25 need.
        if (end - position > kMaxArcBytes) {
            throw Asn1DecodingError();
        }
        DecimalNumber arc;
        for (; position < end; ++position) {
            arc.multiplyAdd(128, value[position] & 0x7F);
        }
        text += '.';
        text += arc.text();
    }
    return text;
}

std::string decodeString(const Bytes& der) {
    const Tlv element(der);
    const Bytes value = element.value();
    if (element.tag() == kBmpString) {
        return utils::utf16ToUtf8(utils::utf16FromBigEndian(value.data(), value.size()));
    }
    const std::string text(value.begin(), value.end());
    if (utils::isUtf8(value)) {
        return text;
    }
    return utils::cp1251ToUtf8(text);
}

ElementList decodeSequence(const Bytes& der, bool allowEmpty) {
    const ElementHeader header = readTypedHeader(der.data(), der.size(), kSequence);
    if (header.valueSize == 0 && !allowEmpty) {
        throw Asn1DecodingError();
    }
    return splitRange(der.data() + header.headerSize, header.valueSize);
}

ElementSet decodeSet(const Bytes& der) {
    const ElementHeader header = readTypedHeader(der.data(), der.size(), kSet);
    if (header.valueSize == 0) {
        throw Asn1DecodingError();
    }
    ElementList elements = splitRange(der.data() + header.headerSize, header.valueSize);
    return ElementSet(std::make_move_iterator(elements.begin()),
                      std::make_move_iterator(elements.end()));
}

}  // namespace der
