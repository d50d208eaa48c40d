#pragma once

// Reading what other writers send in BER rather than DER: a constructed
// element may end with end-of-contents octets (00 00) instead of a length,
// and a string may come in pieces. The DER readers (pki/der.h) take neither,
// so such an encoding is either walked as it lies, to keep its elements as
// they came, or turned into the definite form that those readers take.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "pki/der.h"

namespace ber {

// One element as it lies inside a larger encoding: nothing is copied, so the
// encoding must outlive it. The tag is one byte, as in the DER readers.
struct Element {
    const uint8_t* at = nullptr;
    std::size_t headerSize = 0;
    // The content, without the end-of-contents octets of an indefinite
    // length.
    std::size_t contentSize = 0;
    bool indefinite = false;
    uint8_t tag = 0;

    std::size_t size() const { return headerSize + contentSize + (indefinite ? 2 : 0); }
    const uint8_t* content() const { return at + headerSize; }
    bool constructed() const { return (tag & 0x20) != 0; }
    // The element's bytes as they lie.
    Bytes bytes() const { return Bytes(at, at + size()); }
};

// The element at the start of data: a definite length of one to four bytes,
// or an indefinite one on a constructed element. Asn1DecodingError when it
// does not fit in data, when a primitive element has an indefinite length,
// or when indefinite lengths nest deeper than a CMS ever does.
Element readElement(const uint8_t* data, std::size_t size);

// The elements of a constructed element's content, in order, as they lie.
std::vector<Element> elementsOf(const Element& constructed);

// The element at the start of data with every length definite and minimal
// and every OCTET STRING in one piece, which the DER readers take; bytes
// after it are ignored. Asn1DecodingError as readElement, and for an OCTET
// STRING whose pieces are not OCTET STRINGs.
Bytes definiteForm(const Bytes& encoding);

}  // namespace ber
