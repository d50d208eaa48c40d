#include "pki/algorithm.h"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <utility>

#include "pki/algorithm_tables.h"
#include "pki/der.h"
#include "pki/x509_errors.h"

Algorithm::Algorithm(std::string name, std::string oid)
    : name_(std::move(name)), oid_(std::move(oid)) {}

Algorithm::Algorithm(const AlgorithmEntry& entry) : name_(entry.name), oid_(entry.oid) {}

bool Algorithm::isGost() const {
    return name_.find("GOST") != std::string::npos;
}

bool Algorithm::isRsa() const {
    return name_.find("RSA") != std::string::npos;
}

bool Algorithm::isSha() const {
    return name_.find("SHA") != std::string::npos;
}

namespace {

bool carriesNull(std::string_view name) {
    return name.find("RSA") != std::string_view::npos || name.find("SHA") == std::string_view::npos;
}

// What encode() without the flag is made of, held without the heap: equal
// identities, equal encodings. Lookups compare entries many times per
// signature.
struct Identity {
    der::OidContent oid;
    bool withNull = false;

    Identity(std::string_view name, std::string_view dottedOid) : withNull(carriesNull(name)) {
        der::encodeOidContent(dottedOid, oid);
    }

    bool operator==(const Identity& other) const {
        return withNull == other.withNull && oid.size == other.oid.size &&
               std::equal(oid.bytes, oid.bytes + oid.size, other.oid.bytes);
    }
};

}  // namespace

Bytes Algorithm::encode(bool withNull) const {
    // Every signature writes several identifiers: the headers and the
    // identifier go into one buffer instead of being wrapped element by
    // element.
    const Bytes identifier = der::encodeOid(oid_);
    const bool null = withNull || carriesNull(name_);
    const size_t contentSize = identifier.size() + (null ? 2 : 0);
    Bytes encoded = der::encodeHeader(der::kSequence, contentSize);
    encoded.reserve(encoded.size() + contentSize);
    encoded.insert(encoded.end(), identifier.begin(), identifier.end());
    if (null) {
        encoded.push_back(der::kNull);
        encoded.push_back(0x00);
    }
    return encoded;
}

bool operator==(const Algorithm& left, const Algorithm& right) {
    return Identity(left.name_, left.oid_) == Identity(right.name_, right.oid_);
}

namespace {

using algorithms::AlgorithmPair;

template <typename Rows, typename Project, typename Match>
Algorithm findFirst(const Rows& rows, Project project, Match match, std::string_view lookedUp) {
    for (const auto& row : rows) {
        const AlgorithmEntry& entry = project(row);
        if (match(entry)) {
            return Algorithm(entry);
        }
    }
    throw UnsupportedAlgorithm(std::string(lookedUp));
}

const AlgorithmEntry& digestOf(const AlgorithmPair& row) {
    return row.first;
}

const AlgorithmEntry& signatureOf(const AlgorithmPair& row) {
    return row.second;
}

const AlgorithmEntry& itself(const AlgorithmEntry& entry) {
    return entry;
}

auto oidEquals(std::string_view oid) {
    return [oid](const AlgorithmEntry& entry) { return entry.oid == oid; };
}

// Finds the row whose `key` column equals the given entry and returns its
// `result` column.
Algorithm findPaired(const auto& table, const Algorithm& key, bool keyIsFirst) {
    // Entries are equal when their identifiers are: the key's is made once.
    const Identity wanted(key.name(), key.oid());
    for (const AlgorithmPair& row : table) {
        const AlgorithmEntry& candidate = keyIsFirst ? row.first : row.second;
        if (Identity(candidate.name, candidate.oid) == wanted) {
            return Algorithm(keyIsFirst ? row.second : row.first);
        }
    }
    throw UnsupportedAlgorithm(key.oid());
}

}  // namespace

Algorithm findDigestAlgorithmByOid(std::string_view oid) {
    return findFirst(algorithms::digestSignatureTable, digestOf, oidEquals(oid), oid);
}

Algorithm findSignAlgorithmByOid(std::string_view oid) {
    return findFirst(algorithms::digestSignatureTable, signatureOf, oidEquals(oid), oid);
}

Algorithm findSignAlgorithmByName(std::string_view name) {
    return findFirst(
        algorithms::digestSignatureTable, signatureOf,
        [name](const AlgorithmEntry& entry) { return entry.name == name; }, name);
}

Algorithm findEncryptAlgorithmByOid(std::string_view oid) {
    return findFirst(algorithms::encryptionAlgorithms, itself, oidEquals(oid), oid);
}

Algorithm findDigestAlgorithmBySignAlgorithm(const Algorithm& signAlgorithm) {
    return findPaired(algorithms::digestSignatureTable, signAlgorithm, false);
}

Algorithm findSignAlgorithmByDigestAlgorithm(const Algorithm& digestAlgorithm) {
    return findPaired(algorithms::digestSignatureTable, digestAlgorithm, true);
}

Algorithm findKeyAlgorithmBySignAlgorithm(const Algorithm& signAlgorithm) {
    return findPaired(algorithms::keySignatureTable, signAlgorithm, false);
}

Algorithm findDigestAlgorithmByIdentifier(const Bytes& identifier) {
    for (const AlgorithmPair& row : algorithms::digestSignatureTable) {
        const Algorithm digest(row.first);
        if (identifier == digest.encode(true) || identifier == digest.encode(false)) {
            return digest;
        }
    }
    throw UnknownAlgorithm();
}

namespace {

// True when der is one element: tag, minimal definite length, then the
// parts one after another.
bool isElement(const Bytes& der, uint8_t tag,
               std::initializer_list<std::span<const uint8_t>> parts) {
    std::size_t valueSize = 0;
    for (const auto& part : parts) {
        valueSize += part.size();
    }
    uint8_t header[6] = {tag};
    std::size_t headerSize = 1;
    if (valueSize < 0x80) {
        header[headerSize++] = static_cast<uint8_t>(valueSize);
    } else {
        const Bytes length = der::encodeLengthOctets(valueSize);
        std::copy(length.begin(), length.end(), header + headerSize);
        headerSize += length.size();
    }
    if (der.size() != headerSize + valueSize ||
        !std::equal(header, header + headerSize, der.begin())) {
        return false;
    }
    auto at = der.begin() + static_cast<std::ptrdiff_t>(headerSize);
    for (const auto& part : parts) {
        if (!std::equal(part.begin(), part.end(), at)) {
            return false;
        }
        at += static_cast<std::ptrdiff_t>(part.size());
    }
    return true;
}

// identifier is the entry's encode() or its bare OBJECT IDENTIFIER.
bool namesSignature(const Bytes& identifier, const AlgorithmEntry& entry) {
    der::OidContent oid;
    der::encodeOidContent(entry.oid, oid);
    const std::span<const uint8_t> content(oid.bytes, oid.size);
    if (isElement(identifier, der::kObjectIdentifier, {content})) {
        return true;
    }
    // An OBJECT IDENTIFIER of up to 127 content bytes, as every table entry's.
    if (content.size() >= 0x80) {
        return identifier == Algorithm(entry).encode(false);
    }
    const uint8_t oidHeader[2] = {der::kObjectIdentifier, static_cast<uint8_t>(content.size())};
    static constexpr uint8_t kNull[2] = {der::kNull, 0x00};
    const std::span<const uint8_t> null =
        carriesNull(entry.name) ? std::span<const uint8_t>(kNull) : std::span<const uint8_t>();
    return isElement(identifier, der::kSequence, {oidHeader, content, null});
}

}  // namespace

Algorithm findSignAlgorithmByIdentifier(const Bytes& identifier) {
    for (const AlgorithmPair& row : algorithms::digestSignatureTable) {
        if (namesSignature(identifier, row.second)) {
            return Algorithm(row.second);
        }
    }
    throw UnknownAlgorithm();
}

Algorithm findShaAlgorithmByDigestSize(const Bytes& digest) {
    switch (digest.size()) {
        case 20:
            return Algorithm(algorithms::kSha1);
        case 28:
            return Algorithm(algorithms::kSha224);
        case 32:
            return Algorithm(algorithms::kSha256);
        case 48:
            return Algorithm(algorithms::kSha384);
        case 64:
            return Algorithm(algorithms::kSha512);
        default:
            throw UnknownAlgorithm();
    }
}
