#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pki/crypto/montgomery.h"
#include "pki/crypto/rsa_pkcs1.h"

// RSA private keys that keep their primes (the second form of RFC 8017
// 3.2, the numbers of PKCS#11's CKA_PRIME_1 to CKA_COEFFICIENT): the
// private operation by MontgomeryCrt, about a quarter of the work of the
// power with the private exponent. Every result is raised back to e before
// it is given out, since one fault in either half-size power would give out
// a value from which the modulus factors.
namespace icrypto {

// Big-endian; leading zeros are ignored.
struct RsaCrtNumbers {
    std::span<const uint8_t> modulus;
    std::span<const uint8_t> publicExponent;
    std::span<const uint8_t> prime1;       // p
    std::span<const uint8_t> prime2;       // q
    std::span<const uint8_t> exponent1;    // d mod (p - 1)
    std::span<const uint8_t> exponent2;    // d mod (q - 1)
    std::span<const uint8_t> coefficient;  // q^-1 mod p
};

class RsaCrtKey {
public:
    // std::invalid_argument when the numbers do not make one key: a number
    // MontgomeryCrt refuses, a public exponent below 3, a modulus other than
    // p·q, or exponents and coefficient whose trial result does not raise
    // back to its input. A caller that holds the private exponent as well
    // then keeps to the power with it.
    explicit RsaCrtKey(const RsaCrtNumbers& numbers);

    // k, the modulus's length in bytes.
    size_t modulusLength() const { return modulus_.byteLength(); }

    // input^d mod n as k bytes into out, for a k-byte input below n
    // (std::invalid_argument otherwise, or for out shorter than k). False,
    // and out zeroed, when the result raised to e is not the input: nothing
    // computed wrongly leaves.
    bool privateOperation(std::span<const uint8_t> input, std::span<uint8_t> out) const;

private:
    MontgomeryModulus modulus_;
    std::vector<uint8_t> publicExponent_;
    MontgomeryCrt crt_;
};

// The PKCS#1 v1.5 signature (k bytes) over the digest's block; nothing when
// the digest does not fit the kind or the modulus, or when the result
// fails its check.
std::optional<std::vector<uint8_t>> pkcs1v15Sign(const RsaCrtKey& key, Pkcs1Digest kind,
                                                 std::span<const uint8_t> digest);

}  // namespace icrypto
