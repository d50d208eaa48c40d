#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pki/crypto/rsa_pkcs1.h"

// RSA key pairs and PKCS#1 v1.5 signatures with them, for the software CSP
// that stands in for CryptoAPI. Numbers are big-endian; keys are made with
// mbed TLS's integers, signatures with the Montgomery powers of
// montgomery.h, as in the verification beside it.
namespace icrypto {

struct RsaKeyPair {
    std::vector<uint8_t> modulus;          // as many bytes as the key has bits / 8
    std::vector<uint8_t> publicExponent;   // minimal
    std::vector<uint8_t> privateExponent;  // as long as the modulus
};

// A new key of exactly `bits` bits (a multiple of 16, 1024 to 4096) with the
// public exponent; two primes of half the length each, from the operating
// system's random source. std::invalid_argument for another size,
// std::runtime_error when the integer library fails.
RsaKeyPair generateRsaKeyPair(unsigned bits, uint32_t publicExponent = 65537);

// The signature (as long as the modulus) over the digest's block; nothing
// when the digest does not fit the kind or the modulus.
std::optional<std::vector<uint8_t>> pkcs1v15Sign(std::span<const uint8_t> modulus,
                                                 std::span<const uint8_t> privateExponent,
                                                 Pkcs1Digest kind, std::span<const uint8_t> digest);

}  // namespace icrypto
