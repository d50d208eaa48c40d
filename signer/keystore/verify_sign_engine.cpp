/*
 * Verifies signatures of three kinds: CAdES signers with their own certificates, a CMS signer
 * against a key the caller supplies, and bare signatures over bytes. Each path settles the signed
 * bytes, algorithm, parameter set and key, and then meets the others in the verifySign that takes
 * a PublicKey, where GOST and RSA part. A mismatch gives false, while input that cannot be judged,
 * such as empty content or a missing certificate, throws. The factory near the end chooses an
 * engine by crypto type.
 */
#include "signer/keystore/verify_sign_engine.h"

#include <stdexcept>
#include <utility>

#include "common/byte_halves.h"
#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "common/trace.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/pkcs9_attributes.h"
#include "pki/x509_errors.h"
#include "signer/keystore/engine_registry.h"
#include "signer/keystore/verify_sign_engines.h"
#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"

namespace {

constexpr const char* kEmptyData = "CP-008060";

// An empty list has to throw: the loop in verifyCades would run zero times and report success.
void checkSigners(const std::vector<SignerInfo>& signers) {
    if (signers.empty()) {
        throw std::invalid_argument(providerMessages.textString("CP-011001"));
    }
}

}  // namespace

VerifySignEngine::VerifySignEngine(std::shared_ptr<DigestEngine> digestEngine)
    : digestEngine_(std::move(digestEngine)) {}

// Uses the digest engine given to the constructor without testing it, so it must not be null when
// this is called.
Bytes VerifySignEngine::digest(const Bytes& data, const Algorithm& algorithm, bool reverse,
                               std::string_view paramsOid) {
    return digestEngine_->digest(data, algorithm, reverse, paramsOid);
}

// Throws rather than returning false, which a caller would take for a signature that does not
// match.
bool VerifySignEngine::verifyRsaSign(const Bytes&, const Bytes&, const RsaPublicKey&,
                                     const Algorithm&) {
    throw FunctionNotImplemented();
}

// Returns true only when every signer passes, and stops at the first one that does not.
bool VerifySignEngine::verifyCades(const Bytes& content, const std::vector<SignerInfo>& signers) {
    TraceScope trace("VerifySignEngine::verifyCades");
    checkSigners(signers);
    for (const SignerInfo& signer : signers) {
        // A signer without signed attributes signs the content itself
        // (RFC 5652, 5.4): there is no digest or certificate hash to compare.
        if (signer.signedAttributes().empty()) {
            if (content.empty()) {
                throw std::runtime_error(providerMessages.textString(kEmptyData));
            }
            if (!verifySignerOver(content, signer)) {
                return false;
            }
            continue;
        }
        // The signature covers the attributes, not the content. The attributes in turn hold the
        // hashes of the content and, where present, of the certificate, so all three checks are
        // needed to tie the signature to both.
        if (!verifyContentDigest(content, signer, false) || !verifyCertDigest(signer) ||
            !verifyCadesSign(signer)) {
            return false;
        }
    }
    return true;
}

bool VerifySignEngine::verifyCadesSign(const SignerInfo& signer) {
    TraceScope trace("VerifySignEngine::verifyCadesSign");
    return verifySignerOver(signer.signedAttributes().encode(), signer);
}

bool VerifySignEngine::verifySignerOver(const Bytes& signedData, const SignerInfo& signer) {
    const X509 certificate = signer.certificate();
    if (certificate.empty()) {
        throw CertificateNotFound();
    }
    // RSA has no curve parameters, and signParamsOid throws on empty text, so it is called for
    // other algorithms only.
    const std::string paramsOid = signer.signatureAlgorithm().isRsa()
                                      ? std::string()
                                      : signParamsOid(certificate.gost3410ParamsOid());
    // The algorithm follows from the signer's digest algorithm; the declared signature algorithm
    // serves only to tell RSA apart.
    const Algorithm algorithm = findSignAlgorithmByDigestAlgorithm(signer.digestAlgorithm());
    return verifySign(signedData, signer.signature(false), certificate.publicKey(0), algorithm,
                      paramsOid, false);
}

// The isUMarv flag has two effects that belong together: it reverses the digest and selects the
// hash parameter set. The result is compared with the message digest the signer states.
bool VerifySignEngine::verifyContentDigest(const Bytes& content, const SignerInfo& signer,
                                           bool isUMarv) {
    TraceScope trace("VerifySignEngine::verifyContentDigest");
    if (content.empty()) {
        throw std::runtime_error(providerMessages.textString(kEmptyData));
    }
    const Bytes computed =
        digest(content, signer.digestAlgorithm(), isUMarv, gost3411ParamsOid(isUMarv));
    return computed == signer.messageDigest();
}

bool VerifySignEngine::verifyCertDigest(const SignerInfo& signer) {
    TraceScope trace("VerifySignEngine::verifyCertDigest");
    const X509 certificate = signer.certificate();
    if (certificate.empty()) {
        throw CertificateNotFound();
    }
    Bytes value;
    try {
        // Only the absence of the attribute is caught, which leaves nothing to compare. Other
        // errors go on to the caller.
        value = signer.signedAttributes().value(oid::kSigningCertificateV2);
    } catch (const pkcs9::NoAttribute&) {
        return true;
    }
    const EssCertIdV2 identifier(value);
    // The hash algorithm is the one the attribute names, which may differ from the signer's digest
    // algorithm.
    const Bytes hash = digest(certificate.der(), identifier.hashAlgorithm(), false,
                              oid::kGost3411_94CryptoProParamSet);
    return hash == identifier.certHash();
}

// The key and parameter set come from the caller instead of a certificate. One key can answer for
// one signer, so a longer list is refused.
bool VerifySignEngine::verifyCmsSign(const Bytes& content, const std::vector<SignerInfo>& signers,
                                     bool isUMarv, const PublicKey& publicKey,
                                     const std::string& paramsOid) {
    TraceScope trace("VerifySignEngine::verifyCmsSign");
    checkSigners(signers);
    if (signers.size() > 1) {
        throw std::invalid_argument(providerMessages.textString("CP-011002"));
    }
    if (publicKey.empty()) {
        throw PublicKeyEmpty();
    }
    const SignerInfo& signer = signers.front();
    // Decides what the signature covers. Without signed attributes it is the content, which must
    // then not be empty; with them it is their encoding, and verifyContentDigest checks the
    // content, its emptiness included.
    const bool signsContent = signer.signedAttributes().empty();
    if (signsContent && content.empty()) {
        throw std::runtime_error(providerMessages.textString(kEmptyData));
    }
    if (!signsContent && !verifyContentDigest(content, signer, isUMarv)) {
        return false;
    }
    Algorithm algorithm = signer.signatureAlgorithm();
    std::string params;
    // A GOST algorithm is kept as declared and must suit the parameter set. For RSA the declared
    // one may name no digest, so the algorithm is worked out from the digest algorithm, and params
    // stays empty.
    if (algorithm.isGost()) {
        params = signParamsOid(paramsOid);
        checkGost3410ParamsCompatible(algorithm, params);
    } else if (algorithm.isRsa()) {
        algorithm = findSignAlgorithmByDigestAlgorithm(signer.digestAlgorithm());
    }
    const Bytes signedData = signsContent ? content : signer.signedAttributes().encode();
    return verifySign(signedData, signer.signature(false), publicKey, algorithm, params, isUMarv);
}

bool VerifySignEngine::verifyRawSign(const Bytes& data, const Bytes& signature,
                                     const PublicKey& publicKey, const Algorithm& signAlgorithm,
                                     const std::string& paramsOid, bool isUMarv) {
    TraceScope trace("VerifySignEngine::verifyRawSign");
    if (data.empty() || signature.empty()) {
        throw std::runtime_error(providerMessages.textString(kEmptyData));
    }
    if (publicKey.empty()) {
        throw PublicKeyEmpty();
    }
    // Outside the UMarv form a bare GOST signature has its two halves exchanged before
    // verification: of 64 bytes, the last 32 go first.
    const Bytes ordered = publicKey.isGost() && !isUMarv ? utils::swapHalves(signature) : signature;
    const std::string params = signAlgorithm.isRsa() ? std::string() : signParamsOid(paramsOid);
    return verifySign(data, ordered, publicKey, signAlgorithm, params, isUMarv);
}

bool VerifySignEngine::verifySign(const Bytes& data, const Bytes& signature,
                                  const PublicKey& publicKey, const Algorithm& signAlgorithm,
                                  const std::string& paramsOid, bool isUMarv) {
    if (publicKey.isGost()) {
        // The key's byte order has to match the flag passed along with it: reversed normally, as
        // stored for UMarv.
        const Bytes keyBytes = isUMarv ? publicKey.gostKey() : publicKey.reverseGostKey().gostKey();
        return verifySign(data, signature, keyBytes, signAlgorithm, paramsOid, isUMarv);
    }
    if (publicKey.isRsa()) {
        return verifyRsaSign(data, signature, publicKey.rsaKey(),
                             findDigestAlgorithmBySignAlgorithm(signAlgorithm));
    }
    throw UnknownPublicKeyType();
}

// Maps the two key-exchange sets to the signature sets with the same curve values: XchA to A, but
// XchB to C and not to B. Other OIDs pass unchanged, and empty text throws.
std::string signParamsOid(const std::string& paramsOid) {
    if (paramsOid.empty()) {
        throw Gost3410ECParamsEmpty();
    }
    if (paramsOid == oid::kGost3410_2001CryptoProXchAParamSet) {
        return std::string(oid::kGost3410_2001CryptoProAParamSet);
    }
    if (paramsOid == oid::kGost3410_2001CryptoProXchBParamSet) {
        return std::string(oid::kGost3410_2001CryptoProCParamSet);
    }
    return paramsOid;
}

// Registered makers are asked last, so a registration cannot replace the engine for the standard
// type or a CryptoCom type. A type that nobody serves throws instead of giving null.
std::shared_ptr<VerifySignEngine> getVerifySignEngine(std::string_view cryptoType) {
    if (cryptoType == cryptotype::kStd) {
        return std::make_shared<VerifySignStd>();
    }
    if (crypto::isCryptoComType(cryptoType)) {
        return std::make_shared<VerifySignCryptoCom>(getDigestEngine(cryptoType));
    }
    if (const VerifySignEngineMaker* make = findVerifySignEngineMaker(cryptoType)) {
        return (*make)(cryptoType);
    }
    throw FunctionNotImplemented();
}

namespace detail {

// Builds the DigestInfo of PKCS #1, a sequence of the digest algorithm and the hash as an octet
// string, which an RSA signature of version 1.5 padding covers.
Bytes rsaDigestInfo(const Algorithm& digestAlgorithm, const Bytes& hash) {
    return der::encodeSequence({digestAlgorithm.encode(true), der::encodeOctetString(hash)});
}

}  // namespace detail
