#pragma once

// Verification of raw signatures, CMS signers and PKCS#10 requests. The
// engine does the CMS work itself (content digest, signing-certificate hash,
// signed-attribute encoding, byte orders, parameter sets) and leaves only the
// final signature check to its backend: the software GOST engine, the Kamvo
// module, a device, a CSP or the Crypto-COM library. An engine is made per
// verification and keeps nothing between calls.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "pki/algorithm.h"
#include "pki/cms_signed_data.h"
#include "pki/public_key.h"
#include "signer/keystore/digest_engine.h"

class KeyStore;

class VerifySignEngine {
public:
    explicit VerifySignEngine(std::shared_ptr<DigestEngine> digestEngine);
    virtual ~VerifySignEngine() = default;
    VerifySignEngine(const VerifySignEngine&) = delete;
    VerifySignEngine& operator=(const VerifySignEngine&) = delete;

    // Every signer with its own certificate: content digest, signing-
    // certificate hash, then the signature; the first that fails gives false.
    // A signer without signed attributes is checked over the content itself.
    // std::invalid_argument (CP-011001) without signers.
    virtual bool verifyCades(const Bytes& content, const std::vector<SignerInfo>& signers);
    // The backend's check of a signature over data with GOST key bytes as the
    // backend takes them.
    virtual bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                            const Algorithm& signAlgorithm, const std::string& paramsOid,
                            bool isUMarv) = 0;
    // FunctionNotImplemented unless the backend checks RSA.
    virtual bool verifyRsaSign(const Bytes& data, const Bytes& signature,
                               const RsaPublicKey& publicKey, const Algorithm& digestAlgorithm);
    // One signer's signature over its signed attributes, with its certificate.
    bool verifyCadesSign(const SignerInfo& signer);

    Bytes digest(const Bytes& data, const Algorithm& algorithm, bool reverse,
                 std::string_view paramsOid);
    // The signer's message digest equals the content's.
    bool verifyContentDigest(const Bytes& content, const SignerInfo& signer, bool isUMarv);
    // The signer's signing-certificate-v2 hash, when it has one, is that of
    // its certificate (CertificateNotFound without a certificate).
    bool verifyCertDigest(const SignerInfo& signer);
    // The only signer of a CMS without certificates, checked with the
    // caller's key standing in for the certificate.
    bool verifyCmsSign(const Bytes& content, const std::vector<SignerInfo>& signers, bool isUMarv,
                       const PublicKey& publicKey, const std::string& paramsOid);
    // A GOST signature comes r and s exchanged unless isUMarv is set.
    bool verifyRawSign(const Bytes& data, const Bytes& signature, const PublicKey& publicKey,
                       const Algorithm& signAlgorithm, const std::string& paramsOid, bool isUMarv);
    // GOST keys in certificate order are reversed for the backend unless
    // isUMarv is set; RSA keys go to verifyRsaSign.
    bool verifySign(const Bytes& data, const Bytes& signature, const PublicKey& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid, bool isUMarv);

protected:
    const std::shared_ptr<DigestEngine>& digestEngine() const { return digestEngine_; }
    // The signer's signature over the bytes it signed, with its certificate's
    // key (CertificateNotFound without one).
    virtual bool verifySignerOver(const Bytes& signedData, const SignerInfo& signer);

private:
    std::shared_ptr<DigestEngine> digestEngine_;
};

// The signature parameter set of the same curve for the two key-exchange
// sets; any other set as it is. Gost3410ECParamsEmpty for an empty text.
std::string signParamsOid(const std::string& paramsOid);

// The engine of a key-store type id: "kamvo", "std", a Crypto-COM or a CSP
// type; FunctionNotImplemented for anything else. A type whose module,
// library or CSP is missing fails with that one's error. The CSPs' and the
// Kamvo module's engines are those their families registered
// (engine_registry.h).
std::shared_ptr<VerifySignEngine> getVerifySignEngine(std::string_view cryptoType);

namespace detail {

// The PKCS#1 v1.5 DigestInfo of a hash: the digest AlgorithmIdentifier (with
// NULL parameters) and the hash as OCTET STRING.
Bytes rsaDigestInfo(const Algorithm& digestAlgorithm, const Bytes& hash);

}  // namespace detail
