#pragma once

// The algorithm registry: the entry value every cryptographic object names
// its algorithms with, the pairing tables between digests, signatures, keys
// and ciphers, and the lookups over them. The entries themselves are the
// shared constants of common/algorithm_entries.h; the tables here hold copies
// of them and are searched from the first row, so row order decides which of
// several matches wins.

#include <string>
#include <string_view>

#include "common/algorithm_entries.h"
#include "common/bytes.h"

// One registry entry: a display name and a dotted OID. Two entries are equal
// when their DER AlgorithmIdentifiers (made without the with-NULL flag) are
// equal; the name only takes part through the NULL rule of encode().
class Algorithm {
public:
    // No algorithm set: both texts empty.
    Algorithm() = default;
    Algorithm(std::string name, std::string oid);
    explicit Algorithm(const AlgorithmEntry& entry);

    const std::string& name() const noexcept { return name_; }
    const std::string& oid() const noexcept { return oid_; }

    // Case-sensitive substring tests on the display name.
    bool isGost() const;
    bool isRsa() const;
    bool isSha() const;
    bool empty() const noexcept { return name_.empty() && oid_.empty(); }

    // DER AlgorithmIdentifier. NULL parameters follow the OID when withNull is
    // set, when the name contains "RSA" or when it does not contain "SHA": so
    // GOST, RSA and cipher entries always carry them and the bare SHA digests
    // only on request.
    Bytes encode(bool withNull = false) const;

    friend bool operator==(const Algorithm& left, const Algorithm& right);

private:
    std::string name_;
    std::string oid_;
};

// Lookups by text (exact, case-sensitive); UnsupportedAlgorithm with the text
// when nothing matches.
Algorithm findDigestAlgorithmByOid(std::string_view oid);
Algorithm findSignAlgorithmByOid(std::string_view oid);
Algorithm findSignAlgorithmByName(std::string_view name);
Algorithm findEncryptAlgorithmByOid(std::string_view oid);

// Lookups through the pairing tables by entry equality; UnsupportedAlgorithm
// with the argument's OID when nothing matches.
Algorithm findDigestAlgorithmBySignAlgorithm(const Algorithm& signAlgorithm);
Algorithm findSignAlgorithmByDigestAlgorithm(const Algorithm& digestAlgorithm);
Algorithm findKeyAlgorithmBySignAlgorithm(const Algorithm& signAlgorithm);

// Lookups by DER; UnknownAlgorithm when nothing matches. A digest matches its
// identifier with or without NULL parameters; a signature matches its
// identifier as encode() writes it or its bare OBJECT IDENTIFIER.
Algorithm findDigestAlgorithmByIdentifier(const Bytes& identifier);
Algorithm findSignAlgorithmByIdentifier(const Bytes& identifier);

// The SHA digest whose output has the size of digest; UnknownAlgorithm for
// any other size.
Algorithm findShaAlgorithmByDigestSize(const Bytes& digest);
