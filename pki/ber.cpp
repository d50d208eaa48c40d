#include "pki/ber.h"

namespace ber {
namespace {

// Deeper than any CMS nests its indefinite lengths; bounds the recursion a
// crafted input could ask for.
constexpr int kMaxDepth = 64;

constexpr uint8_t kConstructedOctetString = 0x24;
constexpr uint8_t kIndefiniteLength = 0x80;

bool endOfContentsAt(const uint8_t* data, std::size_t size) {
    return size >= 2 && data[0] == 0 && data[1] == 0;
}

Element readAt(const uint8_t* data, std::size_t size, int depth) {
    if (data == nullptr || size < 2 || depth > kMaxDepth) {
        throw Asn1DecodingError();
    }
    Element element;
    element.at = data;
    element.tag = data[0];
    const uint8_t first = data[1];
    if (first == kIndefiniteLength) {
        if (!element.constructed()) {
            throw Asn1DecodingError();
        }
        element.indefinite = true;
        element.headerSize = 2;
        std::size_t position = element.headerSize;
        while (!endOfContentsAt(data + position, size - position)) {
            position += readAt(data + position, size - position, depth + 1).size();
        }
        element.contentSize = position - element.headerSize;
        return element;
    }
    const der::ElementSpan definite = der::elementAt(data, size);
    element.headerSize = definite.headerSize;
    element.contentSize = definite.valueSize;
    return element;
}

std::vector<Element> elementsAt(const Element& constructed, int depth) {
    std::vector<Element> elements;
    std::size_t position = 0;
    while (position < constructed.contentSize) {
        elements.push_back(
            readAt(constructed.content() + position, constructed.contentSize - position, depth));
        position += elements.back().size();
    }
    return elements;
}

bool isOctetString(const Element& element) {
    return element.tag == der::kOctetString || element.tag == kConstructedOctetString;
}

// The size of the element's content in its definite form.
std::size_t definiteContentSize(const Element& element, int depth) {
    if (!element.constructed()) {
        return element.contentSize;
    }
    std::size_t size = 0;
    for (const Element& inner : elementsAt(element, depth + 1)) {
        if (element.tag == kConstructedOctetString) {
            if (!isOctetString(inner)) {
                throw Asn1DecodingError();
            }
            size += definiteContentSize(inner, depth + 1);
        } else {
            const std::size_t innerSize = definiteContentSize(inner, depth + 1);
            size += der::encodeLengthOctets(innerSize).size() + 1 + innerSize;
        }
    }
    return size;
}

// Appends the content of the element in its definite form.
void appendDefiniteContent(const Element& element, int depth, Bytes& out) {
    if (!element.constructed()) {
        out.insert(out.end(), element.content(), element.content() + element.contentSize);
        return;
    }
    for (const Element& inner : elementsAt(element, depth + 1)) {
        if (element.tag != kConstructedOctetString) {
            const uint8_t tag =
                inner.tag == kConstructedOctetString ? der::kOctetString : inner.tag;
            const Bytes header = der::encodeHeader(tag, definiteContentSize(inner, depth + 1));
            out.insert(out.end(), header.begin(), header.end());
        }
        appendDefiniteContent(inner, depth + 1, out);
    }
}

}  // namespace

Element readElement(const uint8_t* data, std::size_t size) {
    return readAt(data, size, 0);
}

std::vector<Element> elementsOf(const Element& constructed) {
    return elementsAt(constructed, 0);
}

Bytes definiteForm(const Bytes& encoding) {
    const Element element = readElement(encoding.data(), encoding.size());
    const uint8_t tag = element.tag == kConstructedOctetString ? der::kOctetString : element.tag;
    const std::size_t contentSize = definiteContentSize(element, 0);
    Bytes out = der::encodeHeader(tag, contentSize);
    out.reserve(out.size() + contentSize);
    appendDefiniteContent(element, 0, out);
    return out;
}

}  // namespace ber
