#include "pki/crypto/rsa_crt.h"

#include <algorithm>
#include <stdexcept>

#include "pki/crypto/secure_wipe.h"

namespace icrypto {

namespace {

std::span<const uint8_t> withoutLeadingZeros(std::span<const uint8_t> bytes) {
    size_t skip = 0;
    while (skip < bytes.size() && bytes[skip] == 0) {
        ++skip;
    }
    return bytes.subspan(skip);
}

std::vector<uint8_t> publicExponentOf(std::span<const uint8_t> exponent) {
    const std::span<const uint8_t> e = withoutLeadingZeros(exponent);
    if (e.empty() || (e.size() == 1 && e[0] < 3)) {
        throw std::invalid_argument("the public exponent must be at least 3");
    }
    return {e.begin(), e.end()};
}

}  // namespace

RsaCrtKey::RsaCrtKey(const RsaCrtNumbers& numbers)
    : modulus_(numbers.modulus),
      publicExponent_(publicExponentOf(numbers.publicExponent)),
      crt_(numbers.prime1, numbers.prime2, numbers.exponent1, numbers.exponent2,
           numbers.coefficient) {
    const std::span<const uint8_t> n = withoutLeadingZeros(numbers.modulus);
    const std::span<const uint8_t> product = crt_.product();
    if (!std::equal(n.begin(), n.end(), product.begin(), product.end())) {
        throw std::invalid_argument("the modulus is not the product of the primes");
    }
    // Wrong exponents or a wrong coefficient give a wrong power for almost
    // every input; a fixed one with no pattern in its bits finds them now
    // rather than at the first signature.
    const size_t k = modulusLength();
    std::vector<uint8_t> trial(k);
    for (size_t i = 1; i < k; ++i) {
        trial[i] = static_cast<uint8_t>(0x9E * i + 0x37);
    }
    WipedVector<uint8_t> result{std::vector<uint8_t>(k)};
    if (!privateOperation(trial, result.values())) {
        throw std::invalid_argument("the primes' exponents or coefficient do not fit the key");
    }
}

bool RsaCrtKey::privateOperation(std::span<const uint8_t> input, std::span<uint8_t> out) const {
    const size_t k = modulusLength();
    if (input.size() != k || out.size() < k || !modulus_.isAbove(input)) {
        throw std::invalid_argument("the input must be k bytes below the modulus");
    }
    const std::span<uint8_t> result = out.first(k);
    crt_.power(input, result);
    // A fault in either power is caught here (the result is then no e-th
    // root of the input); the inputs are public, so is the comparison.
    std::vector<uint8_t> back(k);
    modulus_.powerPublic(result, publicExponent_, back);
    if (!std::equal(back.begin(), back.end(), input.begin())) {
        wipeMemory(result.data(), k);
        return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> pkcs1v15Sign(const RsaCrtKey& key, Pkcs1Digest kind,
                                                 std::span<const uint8_t> digest) {
    const auto block = pkcs1v15Block(key.modulusLength(), kind, digest);
    if (!block) {
        return std::nullopt;
    }
    // The block starts 00 01 and the modulus's first byte is not zero: the
    // block is below it.
    std::vector<uint8_t> signature(key.modulusLength());
    if (!key.privateOperation(*block, signature)) {
        return std::nullopt;
    }
    return signature;
}

}  // namespace icrypto
