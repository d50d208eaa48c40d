/*
 * Checks signatures with the Kamvo module: the data is hashed by the inherited digest engine, then
 * the hash, the signature and the public key go to a software session opened for that one call.
 * The GOST check passes the bare hash with the parameter OID, while the RSA check describes the
 * key in a template and wraps the hash in a DigestInfo.
 */
#include "signer/pkcs11/verify_sign_kamvo.h"

#include <stdexcept>

#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "common/trace.h"
#include "pki/gost_params.h"
#include "signer/pkcs11/pkcs11_helper.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/records/provider_errors.h"

VerifySignKamvo::VerifySignKamvo() : VerifySignEngine(getDigestEngine(cryptotype::kKamvo)) {}

bool VerifySignKamvo::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                                 const Algorithm& signAlgorithm, const std::string& paramsOid,
                                 bool isUMarv) {
    TraceScope trace("VerifySignKamvo::verifySign");
    const Bytes hash = digest(data, findDigestAlgorithmBySignAlgorithm(signAlgorithm), false,
                              gost3411ParamsOid(isUMarv));
    // With CKA_TOKEN false the object belongs to the session and goes away with it.
    pkcs11::Template sessionObject;
    sessionObject.addBool(CKA_TOKEN, false);
    return pkcs11::kamvoSoftwareSession()->verifySign(hash, signature, publicKey, paramsOid,
                                                      sessionObject);
}

bool VerifySignKamvo::verifyRsaSign(const Bytes& data, const Bytes& signature,
                                    const RsaPublicKey& publicKey,
                                    const Algorithm& digestAlgorithm) {
    TraceScope trace("VerifySignKamvo::verifyRsaSign");
    // Empty input and unsupported key sizes are refused before anything is hashed or a session is
    // opened.
    if (data.empty() || signature.empty()) {
        throw std::runtime_error(providerMessages.textString("CP-008060"));
    }
    if (publicKey.empty()) {
        throw PublicKeyEmpty();
    }
    // The size comes from the byte count, so the modulus must have no leading zero byte: 256 bytes
    // give 2048, but 257 would give 2056 and be refused.
    CK_ULONG bits = static_cast<CK_ULONG>(publicKey.modulus.size() * 8);
    if (bits != 1024 && bits != 2048) {
        throw FunctionNotImplemented();
    }
    const Bytes hash = digest(data, digestAlgorithm, false, "");
    pkcs11::Template key;
    key.addNumber(CKA_KEY_TYPE, CKK_RSA)
        .addNumber(CKA_CLASS, CKO_PUBLIC_KEY)
        .addBool(CKA_TOKEN, false)
        .addBool(CKA_PRIVATE, false)
        .addBool(CKA_VERIFY, true)
        .addBytes(CKA_PUBLIC_EXPONENT, publicKey.exponentBytes())
        .addNumber(CKA_MODULUS_BITS, bits)
        .addNumber(CKA_VALUE_BITS, bits)
        .addBytes(CKA_VALUE, publicKey.modulus);
    // CKM_RSA_PKCS checks the block's payload as given: a standard PKCS#1
    // v1.5 signature carries the DigestInfo, not the bare hash.
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    return pkcs11::kamvoSoftwareSession()->verifyRsaSign(
        detail::rsaDigestInfo(digestAlgorithm, hash), signature, key, mechanism);
}
