#pragma once

// Public keys of both families and the SubjectPublicKeyInfo that carries one
// with its algorithm and GOST parameter sets in certificates, requests and
// CMS recipient information.

#include <cstdint>
#include <string>
#include <variant>

#include "common/bytes.h"
#include "pki/algorithm.h"

struct RsaPublicKey {
    Bytes modulus;  // big-endian, without leading zero bytes when read from DER
    uint64_t exponent = 0;

    bool empty() const noexcept { return modulus.empty() && exponent == 0; }
    // Minimal big-endian bytes: 65537 gives 01 00 01.
    Bytes exponentBytes() const;

    friend bool operator==(const RsaPublicKey&, const RsaPublicKey&) = default;
};

// Either the GOST point bytes (X then Y, each coordinate in the byte order it
// has inside a SubjectPublicKeyInfo) or an RSA key.
class PublicKey {
public:
    PublicKey() = default;  // empty GOST bytes
    explicit PublicKey(Bytes gostKey);
    explicit PublicKey(RsaPublicKey rsaKey);

    bool isGost() const noexcept { return value_.index() == 0; }
    bool isRsa() const noexcept { return value_.index() == 1; }
    // A copy of the held alternative, or an empty value of the asked one.
    Bytes gostKey() const;
    RsaPublicKey rsaKey() const;
    bool empty() const noexcept;

    // Each half byte-reversed in place, for media whose coordinates run the
    // other way. std::logic_error "not gost key" for an RSA key.
    PublicKey reverseGostKey() const;

    // The subjectPublicKey BIT STRING.
    Bytes encode() const;

    friend bool operator==(const PublicKey& left, const PublicKey& right);

private:
    std::variant<Bytes, RsaPublicKey> value_;
};

struct PublicKeyInfo {
    Algorithm algorithm;          // the key's entry; "RSA encryption" for RSA keys
    std::string paramsOid;        // GOST R 34.10 parameter set; empty for RSA
    std::string digestParamsOid;  // GOST R 34.11 parameter set written beside it
    PublicKey key;

    PublicKeyInfo() = default;
    PublicKeyInfo(Algorithm algorithm, std::string paramsOid, std::string digestParamsOid,
                  PublicKey key);
    // The lenient reader: never throws. What could be read before a failure
    // is kept and the rest stays empty, so callers test algorithm and key.
    explicit PublicKeyInfo(const Bytes& der);

    // DER SubjectPublicKeyInfo.
    Bytes encode() const;
    // The AlgorithmIdentifier of the key: NULL parameters for RSA, the GOST
    // parameter SEQUENCE for every other entry.
    Bytes encodeAlgorithmIdentifier() const;
};
