#include "pki/algorithm.h"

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

Bytes Algorithm::encode(bool withNull) const {
    std::vector<Bytes> elements{der::encodeOid(oid_)};
    if (withNull || isRsa() || !isSha()) {
        elements.push_back(der::encodeNull());
    }
    return der::encodeSequence(elements);
}

bool operator==(const Algorithm& left, const Algorithm& right) {
    return left.encode() == right.encode();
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
    const Bytes wanted = key.encode();
    for (const AlgorithmPair& row : table) {
        const AlgorithmEntry& candidate = keyIsFirst ? row.first : row.second;
        if (Algorithm(candidate).encode() == wanted) {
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

Algorithm findSignAlgorithmByIdentifier(const Bytes& identifier) {
    for (const AlgorithmPair& row : algorithms::digestSignatureTable) {
        const Algorithm signature(row.second);
        if (identifier == signature.encode(false) ||
            identifier == der::encodeOid(signature.oid())) {
            return signature;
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
