#pragma once

// An RSA key pair as the simulated cards hold it, computed with OpenSSL: the
// card signs what it is given (a DigestInfo) with PKCS#1 v1.5 padding, as
// a token's raw RSA mechanism does.

#include <memory>

#include "common/bytes.h"

namespace cards {

class RsaCardKey {
public:
    // std::runtime_error when OpenSSL makes no key of the size.
    static RsaCardKey generate(unsigned bits);

    // Big-endian, without leading zeros.
    Bytes modulus() const;
    Bytes publicExponent() const;
    size_t size() const;
    // std::runtime_error for data too long for the modulus.
    Bytes sign(const Bytes& data) const;

private:
    struct Key;
    explicit RsaCardKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}
    std::shared_ptr<Key> key_;
};

}  // namespace cards
