#pragma once

// The DER of an object identifier of shared_constants.h, made from its dotted
// text when the program is compiled. Tables that compare or hand out the
// encoded bytes (card attributes, PKCS#11 domain parameters, digest prefixes)
// take them from here, so every OID is written down once, as text; a text
// that is not an OID fails the build.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"

namespace oid {

// The content octets of the object identifier of count arcs (X.690 8.19),
// handed to put one at a time: the first two arcs share one sub-identifier,
// each sub-identifier goes base 128, high groups first. False, with nothing
// put, when the arcs name no object identifier: fewer than two, a first arc
// above 2, a second above 39 under a first of 0 or 1, or a second so large
// that the shared sub-identifier would not fit an Arc. Every encoder of the
// repository goes through here, whether it runs at compile time or on text
// read at run time.
template <typename Arc, typename Put>
constexpr bool encodeContent(const Arc* arcs, std::size_t count, Put&& put) {
    constexpr Arc kLargest = ~Arc{0};
    if (count < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) || arcs[1] > kLargest - 80) {
        return false;
    }
    const auto putSubIdentifier = [&put](Arc value) {
        uint8_t groups[(sizeof(Arc) * 8 + 6) / 7] = {};
        std::size_t groupCount = 0;
        do {
            groups[groupCount++] = static_cast<uint8_t>(value & 0x7F);
            value >>= 7;
        } while (value != 0);
        while (groupCount > 1) {
            put(static_cast<uint8_t>(0x80 | groups[--groupCount]));
        }
        put(groups[0]);
    };
    putSubIdentifier(static_cast<Arc>(arcs[0] * 40 + arcs[1]));
    for (std::size_t i = 2; i < count; ++i) {
        putSubIdentifier(arcs[i]);
    }
    return true;
}

class Der {
public:
    // Tag, one length byte and the content: room for every OID the tables
    // name (the longest has eleven content bytes).
    static constexpr std::size_t kCapacity = 32;

    consteval explicit Der(std::string_view dotted) {
        uint64_t arcs[kCapacity] = {};
        std::size_t count = 0;
        std::size_t at = 0;
        while (true) {
            const std::size_t start = at;
            uint64_t arc = 0;
            for (; at < dotted.size() && dotted[at] >= '0' && dotted[at] <= '9'; ++at) {
                arc = arc * 10 + static_cast<uint64_t>(dotted[at] - '0');
            }
            if (at == start || count == kCapacity) {
                throw "an arc of decimal digits expected";
            }
            arcs[count++] = arc;
            if (at == dotted.size()) {
                break;
            }
            if (dotted[at++] != '.') {
                throw "arcs are separated by dots";
            }
        }
        size_ = 2;
        const bool encoded = encodeContent(arcs, count, [this](uint8_t octet) {
            if (size_ == kCapacity) {
                throw "object identifier too long";
            }
            bytes_[size_++] = octet;
        });
        if (!encoded) {
            throw "not an object identifier";
        }
        bytes_[0] = kTag;
        bytes_[1] = static_cast<uint8_t>(size_ - 2);
    }

    constexpr const uint8_t* data() const { return bytes_; }
    constexpr std::size_t size() const { return size_; }
    constexpr const uint8_t* begin() const { return bytes_; }
    constexpr const uint8_t* end() const { return bytes_ + size_; }
    // The content octets alone, as they follow the tag and length.
    constexpr const uint8_t* content() const { return bytes_ + 2; }
    constexpr std::size_t contentSize() const { return size_ - 2; }

    Bytes bytes() const { return Bytes(begin(), end()); }
    Bytes contentBytes() const { return Bytes(content(), end()); }

    // Whether the bytes are exactly this encoding (tag and length included).
    constexpr bool is(const uint8_t* der, std::size_t length) const {
        return der != nullptr && length == size_ && startsWith(der, length, size_);
    }
    // Whether the content octets are exactly this OID's.
    constexpr bool isContent(const uint8_t* content, std::size_t length) const {
        return content != nullptr && length == contentSize() && sameContent(content, contentSize());
    }
    // Whether the content octets name an OID below this one's arc (not this
    // OID itself). The last octet of a sub-identifier lacks bit 0x80, so a
    // matching prefix always ends on a whole arc.
    constexpr bool isArcOf(const uint8_t* content, std::size_t length) const {
        return content != nullptr && length > contentSize() && sameContent(content, contentSize());
    }

private:
    static constexpr uint8_t kTag = 0x06;

    constexpr bool startsWith(const uint8_t* der, std::size_t length, std::size_t count) const {
        if (length < count) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (der[i] != bytes_[i]) {
                return false;
            }
        }
        return true;
    }

    constexpr bool sameContent(const uint8_t* content, std::size_t count) const {
        for (std::size_t i = 0; i < count; ++i) {
            if (content[i] != bytes_[2 + i]) {
                return false;
            }
        }
        return true;
    }

    uint8_t bytes_[kCapacity] = {};
    std::size_t size_ = 0;
};

}  // namespace oid
