// Feeds arbitrary bytes to every DER reader. Malformed input may only fail with
// Asn1DecodingError; anything else (another exception, a crash, a read outside
// the input, a broken round trip) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "pki/asn1_time.h"
#include "pki/der.h"
#include "pki/pkcs9_attributes.h"

namespace {

constexpr int kMaxDepth = 32;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

template <typename Decode>
void tryDecode(Decode decode) {
    try {
        decode();
    } catch (const Asn1DecodingError&) {
    }
}

void walk(const Bytes& der, int depth) {
    std::optional<Tlv> element;
    try {
        element.emplace(der);
    } catch (const Asn1DecodingError&) {
        return;
    }
    // A re-encoded element reads back the same and occupies what it says.
    const Bytes encoded = element->encode();
    const Tlv again(encoded);
    check(again.tag() == element->tag() && again.value() == element->value());
    check(der::elementSize(encoded.data(), encoded.size()) == encoded.size());
    check(der::elementSize(der.data(), der.size()) <= der.size());

    tryDecode([&] { der::decodeInteger(der); });
    tryDecode([&] { der::decodeBitString(der); });
    tryDecode([&] { der::decodeOctetString(der); });
    tryDecode([&] { der::decodeString(der); });
    tryDecode([&] { check(!der::decodeOid(der).empty()); });
    tryDecode([&] { der::decodeSequence(der, true); });
    tryDecode([&] { der::decodeSet(der); });
    if ((element->tag() & 0x20) != 0 && depth < kMaxDepth) {
        tryDecode([&] {
            for (const Bytes& inner : der::splitElements(element->value())) {
                walk(inner, depth + 1);
            }
        });
    }
}

// The input as the content of a signed-attribute set: whatever reads must
// write and read back to the same attributes.
void readAttributes(const Bytes& input) {
    std::optional<pkcs9::Attributes> attributes;
    try {
        attributes.emplace(input);
    } catch (const Asn1DecodingError&) {
        return;
    } catch (const IncorrectPKCS9Attribute&) {
        return;
    }
    Bytes encoded;
    try {
        encoded = attributes->encode();
    } catch (const Asn1DecodingError&) {
        // An OID arc beyond 31 bits reads but cannot be written.
        return;
    }
    check(pkcs9::Attributes(Tlv(encoded).value()).items() == attributes->items());
    for (const auto& [oid, values] : attributes->items()) {
        try {
            check(values.size() == 1 && attributes->value(oid) == *values.begin());
        } catch (const pkcs9::SingleValuedException&) {
            check(values.size() > 1);
        }
    }
}

void readTime(const uint8_t* data, std::size_t size) {
    try {
        const Asn1Time time(reinterpret_cast<const char*>(data), size);
        const Bytes encoded = time.encode();
        check(Tlv(encoded).value().size() == size);
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);
    walk(input, 0);
    tryDecode([&] { der::splitElements(input); });
    der::toUint64(input);
    readAttributes(input);
    readTime(data, size);
    if (size > 0) {
        const Bytes rest(data + 1, data + size);
        findSimpleTlv(data[0], rest, static_cast<uint8_t>(size));
        findSimpleTlv(data[0], rest, 0);
    }
    return 0;
}
