#pragma once

// The cryptography of the CSP over the GOST library: hashes by CryptoAPI
// algorithm id, GOST key pairs by parameter set, and signatures in the
// CSP's byte order (r then s, each least significant byte first; hash values
// as certificates carry them).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "standins/cryptoapi-csp/container_folder.h"

namespace icrypto {
class Gost3410ECParams;
class Gost3410Signature;
class Gost3410Signature512;
class Gost3411;
class ShaEngine;
struct StreebogState;
}  // namespace icrypto

namespace capi_csp {

class CspHash {
public:
    // Nothing for an algorithm id the CSP does not hash.
    static std::unique_ptr<CspHash> create(uint32_t algorithmId);
    ~CspHash();

    uint32_t algorithmId() const { return algorithmId_; }
    size_t size() const;
    // GOST R 34.11-94 only: the test or the CryptoPro parameter set.
    bool setParamSet(const std::string& paramSetOid);
    // False once the value is fixed.
    bool update(const uint8_t* data, size_t length);
    // Finishes the hash on first use.
    const Bytes& value();
    // False for a value of another size.
    bool setValue(const Bytes& value);

private:
    explicit CspHash(uint32_t algorithmId);
    icrypto::Gost3411& gostState();

    uint32_t algorithmId_;
    int gostSboxes_ = 6;  // the CryptoPro parameter set
    std::unique_ptr<icrypto::Gost3411> gost_;
    std::unique_ptr<icrypto::StreebogState> streebog_;
    std::shared_ptr<icrypto::ShaEngine> sha_;
    std::optional<Bytes> value_;
};

// The CryptoAPI algorithm id of GOST keys made for a provider type; 0 for a
// type that makes none.
uint32_t keyAlgorithmFor(uint32_t providerType);

// A new key pair on the parameter set, or nothing when the set is not one
// the key algorithm signs with.
std::optional<StoredKey> generateKey(uint32_t algorithmId, const std::string& paramSetOid);

// Signs with one key; the signing context is set up once. Calls may come
// from several threads.
class KeySigner {
public:
    explicit KeySigner(const StoredKey& key);
    ~KeySigner();
    KeySigner(const KeySigner&) = delete;
    KeySigner& operator=(const KeySigner&) = delete;

    // The CSP-order signature of a hash value (as the hash hands it out).
    Bytes sign(const Bytes& hashValue);

private:
    std::mutex mutex_;
    std::unique_ptr<icrypto::Gost3410ECParams> params_;
    std::unique_ptr<icrypto::Gost3410Signature> signer_;
    std::unique_ptr<icrypto::Gost3410Signature512> signer512_;
};
bool verifyHash(uint32_t algorithmId, const std::string& paramSetOid, const Bytes& publicKey,
                const Bytes& hashValue, const Bytes& signature);

// The hash a key of this algorithm signs: GOST R 34.11-94 for 2001 keys,
// GOST R 34.11-2012-256 for 2012-256 keys, GOST R 34.11-2012-512 for
// 2012-512 keys.
bool hashFitsKey(uint32_t hashAlgorithmId, uint32_t keyAlgorithmId);
// The size of one coordinate (and of the hash) of a key algorithm: 32, or 64
// for 2012-512 keys.
size_t keyHalfSize(uint32_t keyAlgorithmId);

}  // namespace capi_csp
