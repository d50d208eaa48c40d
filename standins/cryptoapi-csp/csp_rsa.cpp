#include "standins/cryptoapi-csp/csp_rsa.h"

#include <algorithm>
#include <stdexcept>

#include "common/algorithm_entries.h"
#include "common/shared_constants.h"
#include "common/vendor-api/cryptoapi.h"
#include "pki/crypto/rsa_keys.h"
#include "pki/der.h"
#include "pki/x509.h"

namespace capi_csp {

namespace {

constexpr uint32_t kDefaultBits = 2048;

// An INTEGER of the unsigned big-endian number.
Bytes unsignedInteger(const Bytes& number) {
    const auto first = std::find_if(number.begin(), number.end(), [](uint8_t b) { return b != 0; });
    Bytes content(first, number.end());
    if (content.empty() || (content.front() & 0x80) != 0) {
        content.insert(content.begin(), 0);
    }
    return der::encodeInteger(content);
}

Bytes withoutSignByte(Bytes content) {
    while (content.size() > 1 && content.front() == 0) {
        content.erase(content.begin());
    }
    return content;
}

}  // namespace

uint32_t requestedRsaBits(uint32_t algorithm, uint32_t flags) {
    const uint32_t bits = flags >> 16;
    if (algorithm == CALG_RSA_KEYX) {
        return bits != 0 ? bits : kDefaultBits;
    }
    return (algorithm == AT_KEYEXCHANGE || algorithm == AT_SIGNATURE) ? bits : 0;
}

std::optional<StoredKey> generateRsaKey(uint32_t bits) {
    icrypto::RsaKeyPair pair;
    try {
        pair = icrypto::generateRsaKeyPair(bits);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    StoredKey key;
    key.algorithmId = CALG_RSA_KEYX;
    key.paramSetOid = algorithms::kRsaEncryption.oid;
    key.hashOid = oid::kSha256;
    key.privateKey = std::move(pair.privateExponent);
    key.publicKey =
        der::encodeSequence({unsignedInteger(pair.modulus), unsignedInteger(pair.publicExponent)});
    return key;
}

bool isRsaKey(const StoredKey& key) {
    return key.algorithmId == CALG_RSA_KEYX;
}

std::optional<RsaPublicNumbers> rsaPublicNumbers(const StoredKey& key) {
    if (!isRsaKey(key)) {
        return std::nullopt;
    }
    try {
        const der::ElementList numbers = der::decodeSequence(key.publicKey);
        if (numbers.size() != 2) {
            return std::nullopt;
        }
        const Bytes exponent = withoutSignByte(der::decodeInteger(numbers[1]));
        if (exponent.size() > 4) {
            return std::nullopt;
        }
        RsaPublicNumbers result;
        result.modulus = withoutSignByte(der::decodeInteger(numbers[0]));
        result.exponent = static_cast<uint32_t>(der::toUint64(exponent));
        return result;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<icrypto::Pkcs1Digest> pkcs1DigestOf(uint32_t hashAlgorithmId) {
    switch (hashAlgorithmId) {
        case CALG_SHA1:
            return icrypto::Pkcs1Digest::sha1;
        case CALG_SHA_256:
            return icrypto::Pkcs1Digest::sha256;
        case CALG_SHA_384:
            return icrypto::Pkcs1Digest::sha384;
        case CALG_SHA_512:
            return icrypto::Pkcs1Digest::sha512;
        default:
            return std::nullopt;
    }
}

std::optional<Bytes> rsaSignHash(const StoredKey& key, uint32_t hashAlgorithmId,
                                 const Bytes& hashValue) {
    const auto kind = pkcs1DigestOf(hashAlgorithmId);
    const auto numbers = rsaPublicNumbers(key);
    if (!kind || !numbers) {
        return std::nullopt;
    }
    auto signature = icrypto::pkcs1v15Sign(numbers->modulus, key.privateKey, *kind, hashValue);
    if (!signature) {
        return std::nullopt;
    }
    return Bytes(signature->rbegin(), signature->rend());
}

bool certificateHasPublicKey(const Bytes& certificate, const std::string& algorithmOid,
                             const Bytes& keyBits) {
    try {
        const std::vector<Bytes> keyInfo = X509(certificate).keyInfo();
        if (keyInfo.size() != 2) {
            return false;
        }
        const der::ElementList algorithm = der::decodeSequence(keyInfo[0]);
        return !algorithm.empty() && der::decodeOid(algorithm[0]) == algorithmOid &&
               der::decodeBitString(keyInfo[1]) == keyBits;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace capi_csp
