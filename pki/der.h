#pragma once

// The byte layer under every PKI format: one tag-length-value element with a
// one-byte tag, and the encoders and decoders of the universal types the
// formats use. Formats are written by nesting vectors that are already encoded
// and read by splitting a constructed value into the encodings of its elements.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

// Malformed DER. Carries nothing; the text is that of ASN1-001001 in the
// language current when what() is called.
class Asn1DecodingError : public std::exception {
public:
    const char* what() const noexcept override;
};

// One element. The tag byte is the whole identifier octet; the high-tag-number
// form is not supported, so the byte after the tag always starts the length.
class Tlv {
public:
    // Reads the element at the start of der; bytes after it are ignored.
    // Lengths of one to four bytes (0x81–0x84, non-minimal forms included) are
    // accepted, 0x80 reads as an empty value, 0x85 and above fail. Throws
    // Asn1DecodingError when the element does not fit in der.
    explicit Tlv(const Bytes& der);
    Tlv(const uint8_t* data, std::size_t size);
    Tlv(uint8_t tag, Bytes value);

    Tlv(const Tlv&) = default;
    Tlv(Tlv&&) noexcept = default;
    Tlv& operator=(const Tlv&) = default;
    Tlv& operator=(Tlv&&) noexcept = default;
    virtual ~Tlv() = default;

    uint8_t tag() const { return tag_; }
    Bytes value() const { return value_; }

    // Tag, length octets, value.
    Bytes encode() const;
    // The same bytes appended to out, for writing elements one after another.
    void appendTo(Bytes& out) const;
    // Definite and minimal: n < 128 as one byte, else 0x81–0x84 and the
    // big-endian size. The card layer replaces this with its own short form.
    virtual Bytes encodeLength() const;

private:
    uint8_t tag_ = 0;
    Bytes value_;
};

// The value of the first simple TLV (one tag byte, one length byte, the value)
// with that tag in a chain of them, as smart cards answer, searched from
// offset. Empty when the tag is absent, when its element runs past the end of
// data, or when the chain leaves the first 256 bytes.
Bytes findSimpleTlv(uint8_t tag, const Bytes& data, uint8_t offset);

namespace der {

inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kObjectIdentifier = 0x06;
inline constexpr uint8_t kUtf8String = 0x0C;
inline constexpr uint8_t kPrintableString = 0x13;
inline constexpr uint8_t kIa5String = 0x16;
inline constexpr uint8_t kUtcTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kBmpString = 0x1E;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
inline constexpr uint8_t kContext0Constructed = 0xA0;
inline constexpr uint8_t kContext1Constructed = 0xA1;
inline constexpr uint8_t kContext0Primitive = 0x80;

// The encodings of a SET OF, kept in DER order (unsigned byte-wise, a proper
// prefix first) with equal elements merged.
using ElementSet = std::set<Bytes>;
using ElementList = std::vector<Bytes>;

// How many bytes the element at the start of data occupies as it is written
// there (header and value). Throws Asn1DecodingError when it cannot be read.
std::size_t elementSize(const uint8_t* data, std::size_t size);

// Cuts a concatenation of elements (the body of a SEQUENCE or SET) into the
// minimal re-encodings of its elements, in order. Each step advances by the
// bytes the element occupies in the input. Empty input gives no elements.
ElementList splitElements(const Bytes& body);

// Where one element lies inside a larger encoding, as read there: nothing is
// copied, so the encoding must outlive the span.
struct ElementSpan {
    const uint8_t* at = nullptr;
    std::size_t headerSize = 0;
    std::size_t valueSize = 0;
    uint8_t tag = 0;

    std::size_t size() const { return headerSize + valueSize; }
};

// Where the element at the start of data lies, read as elementSize reads it
// (an indefinite length, 0x80, reads as an empty value).
ElementSpan elementAt(const uint8_t* data, std::size_t size);
// The elements of the SEQUENCE at the start of data, checked as
// decodeSequence checks them, as spans into data.
std::vector<ElementSpan> sequenceSpans(const uint8_t* data, std::size_t size,
                                       bool allowEmpty = false);
// The element as splitElements gives it: its length octets re-encoded in
// minimal form.
Bytes copyElement(const ElementSpan& element);

// Definite and minimal length octets: n < 128 as one byte, else 0x81–0x84
// and the big-endian size; std::length_error from 4 GiB on.
Bytes encodeLengthOctets(std::size_t size);
// The tag and length octets of an element whose value is valueSize bytes:
// an encoder that appends the value itself copies a large one only once.
Bytes encodeHeader(uint8_t tag, std::size_t valueSize);

Bytes encodeBoolean(bool value);
// An INTEGER holding the unsigned value: a 00 byte goes in front when the top
// bit of the first content byte is set, so 128 is 02 02 00 80.
Bytes encodeInteger(uint64_t value);
// An INTEGER around the content bytes exactly as given.
Bytes encodeInteger(const Bytes& content);
// Big-endian bytes of value without leading zero bytes (0 gives 00). No sign
// byte: these are raw bytes, not INTEGER content.
Bytes uint64ToBytes(uint64_t value);
// The content of an INTEGER holding the unsigned value (what encodeInteger
// wraps): minimal, with a 00 sign byte when the top bit would be set.
Bytes unsignedIntegerContent(uint64_t value);
// Throws std::invalid_argument "incorrect unused bits count" above 7.
Bytes encodeBitString(const Bytes& bits, uint8_t unusedBits);
Bytes encodeOctetString(const Bytes& content);
Bytes encodeNull();
// Dotted text to an OBJECT IDENTIFIER; an empty text gives no bytes at all.
// Arcs are 32-bit decimal numbers; a text with fewer than two arcs, a first arc
// above 2, a second arc above 39 under a first arc of 0 or 1, a negative arc or
// more than 255 arcs throws Asn1DecodingError.
Bytes encodeOid(std::string_view dottedText);
// The content octets of the same OBJECT IDENTIFIER (no tag, no length), for
// comparisons that need no heap: none for an empty text, the same texts
// refused.
inline constexpr std::size_t kMaxOidArcs = 255;
struct OidContent {
    uint8_t bytes[kMaxOidArcs * 5];
    std::size_t size = 0;
};
void encodeOidContent(std::string_view dottedText, OidContent& out);
// The bytes as given, with no conversion.
Bytes encodeUtf8String(std::string_view text);
Bytes encodeSequence(const ElementList& elements);
Bytes encodeSet(const ElementSet& elements);
Bytes encodeTagged(uint8_t tag, const Bytes& content);
// A copy with the first byte replaced by A0 or 80; empty stays empty.
Bytes implicitTag0Constructed(const Bytes& element);
Bytes implicitTag0Primitive(const Bytes& element);

// The typed decoders read the element at the start of their input (trailing
// bytes are ignored) and throw Asn1DecodingError for malformed input or a tag
// other than theirs.

// The content bytes as stored, sign byte included.
Bytes decodeInteger(const Bytes& der);
// Big-endian: a shorter input is padded on the left, a longer one is read from
// its first eight bytes, an empty one is 0.
uint64_t toUint64(const Bytes& content);
// The bytes after the unused-bits octet. That octet must be 0–7, and 0 when
// no byte follows.
Bytes decodeBitString(const Bytes& der);
Bytes decodeOctetString(const Bytes& der);
// Dotted decimal text; every arc is printed exactly (up to 20 bytes, 140 bits,
// a sub-identifier; a longer one fails). An empty value gives "0.0"; a
// sub-identifier cut off at the end of the value fails.
std::string decodeOid(const Bytes& der);
// A string of any tag as UTF-8: BMPString from big-endian UTF-16, any other
// tag kept when it is UTF-8 and otherwise read as cp1251.
std::string decodeString(const Bytes& der);
// The encodings of the elements, in order. An empty body fails unless
// allowEmpty is set.
ElementList decodeSequence(const Bytes& der, bool allowEmpty = false);
// The encodings of the elements in DER order, duplicates merged. An empty body
// fails.
ElementSet decodeSet(const Bytes& der);

}  // namespace der
