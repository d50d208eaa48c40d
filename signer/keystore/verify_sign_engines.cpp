#include "signer/keystore/verify_sign_engines.h"

#include <stdexcept>
#include <utility>

#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "common/trace.h"
#include "pki/gost_params.h"
#include "signer/csp/capi_container.h"
#include "signer/keystore/crypto_com_engine.h"
#include "signer/keystore/key_store.h"
#include "signer/keystore/standart_crypto.h"
#include "signer/pkcs11/pkcs11_helper.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/records/provider_errors.h"
#include "signer/tokens/abstract_token.h"

namespace {

// The software engines take the hash reversed, with the hash parameter set
// of the session's mode.
Bytes softwareHash(VerifySignEngine& engine, const Bytes& data, const Algorithm& signAlgorithm,
                   bool isUMarv) {
    return engine.digest(data, findDigestAlgorithmBySignAlgorithm(signAlgorithm), true,
                         gost3411ParamsOid(isUMarv));
}

}  // namespace

void checkCspInstalled(std::string_view cryptoType) {
    capi::checkCspInstalled(std::string(cryptoType));
}

// ---- software GOST engine ----

VerifySignStd::VerifySignStd() : VerifySignEngine(getDigestEngine(cryptotype::kStd)) {}

bool VerifySignStd::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                               const Algorithm& signAlgorithm, const std::string& paramsOid,
                               bool isUMarv) {
    TraceScope trace("VerifySignStd::verifySign");
    const Bytes hash = softwareHash(*this, data, signAlgorithm, isUMarv);
    return StandartCrypto::instance()->verifySign(hash, signature, publicKey, signAlgorithm,
                                                  paramsOid);
}

// ---- Crypto-COM ----

VerifySignCryptoCom::VerifySignCryptoCom(std::shared_ptr<DigestEngine> digestEngine)
    : VerifySignEngine(std::move(digestEngine)) {}

bool VerifySignCryptoCom::verifySign(const Bytes& data, const Bytes& signature,
                                     const Bytes& publicKey, const Algorithm& signAlgorithm,
                                     const std::string& paramsOid, bool isUMarv) {
    TraceScope trace("VerifySignCryptoCom::verifySign");
    const Bytes hash = softwareHash(*this, data, signAlgorithm, isUMarv);
    return cryptoComEngine()->verifySign(hash, signature, publicKey, signAlgorithm, paramsOid);
}

// ---- CryptoAPI ----

VerifySignCryptoApi::VerifySignCryptoApi(std::shared_ptr<DigestEngine> digestEngine,
                                         std::string cryptoType)
    : VerifySignEngine(std::move(digestEngine)), cryptoType_(std::move(cryptoType)) {}

bool VerifySignCryptoApi::verifySign(const Bytes& data, const Bytes& signature,
                                     const Bytes& publicKey, const Algorithm& signAlgorithm,
                                     const std::string& paramsOid, bool isUMarv) {
    TraceScope trace("VerifySignCryptoApi::verifySign");
    if (isUMarv && isGost2001Family(signAlgorithm)) {
        throw FunctionNotImplemented();
    }
    // A CSP that went away since the engine was made answers as not installed.
    checkCspInstalled(cryptoType_);
    return capi::verifySign(data, publicKey, signAlgorithm, paramsOid, signature);
}

bool VerifySignCryptoApi::verifyRsaSign(const Bytes& data, const Bytes& signature,
                                        const RsaPublicKey& publicKey,
                                        const Algorithm& digestAlgorithm) {
    TraceScope trace("VerifySignCryptoApi::verifyRsaSign");
    checkCspInstalled(cryptoType_);
    return capi::verifyRsaSign(data, signature, publicKey, digestAlgorithm);
}

// ---- devices ----

VerifySignHwDevice::VerifySignHwDevice(std::shared_ptr<DigestEngine> digestEngine,
                                       std::shared_ptr<KeyStore> device)
    : VerifySignEngine(std::move(digestEngine)), device_(std::move(device)) {}

bool VerifySignHwDevice::verifySign(const Bytes& data, const Bytes& signature,
                                    const Bytes& publicKey, const Algorithm& signAlgorithm,
                                    const std::string& paramsOid, bool isUMarv) {
    TraceScope trace("VerifySignHwDevice::verifySign");
    return device_->verifySign(data, signature, publicKey, signAlgorithm, paramsOid, isUMarv);
}

bool VerifySignHwDevice::verifyRsaSign(const Bytes& data, const Bytes& signature,
                                       const RsaPublicKey& publicKey,
                                       const Algorithm& digestAlgorithm) {
    TraceScope trace("VerifySignHwDevice::verifyRsaSign");
    const auto token = std::dynamic_pointer_cast<AbstractToken>(device_);
    if (!token) {
        throw FunctionNotImplemented();
    }
    return token->verifyRsaSign(data, signature, publicKey, digestAlgorithm);
}

// ---- Kamvo module ----

VerifySignKamvo::VerifySignKamvo() : VerifySignEngine(getDigestEngine(cryptotype::kKamvo)) {}

bool VerifySignKamvo::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                                 const Algorithm& signAlgorithm, const std::string& paramsOid,
                                 bool isUMarv) {
    TraceScope trace("VerifySignKamvo::verifySign");
    const Bytes hash = digest(data, findDigestAlgorithmBySignAlgorithm(signAlgorithm), false,
                              gost3411ParamsOid(isUMarv));
    pkcs11::Template sessionObject;
    sessionObject.addBool(CKA_TOKEN, false);
    return pkcs11::kamvoSoftwareSession()->verifySign(hash, signature, publicKey, paramsOid,
                                                      sessionObject);
}

bool VerifySignKamvo::verifyRsaSign(const Bytes& data, const Bytes& signature,
                                    const RsaPublicKey& publicKey,
                                    const Algorithm& digestAlgorithm) {
    TraceScope trace("VerifySignKamvo::verifyRsaSign");
    if (data.empty() || signature.empty()) {
        throw std::runtime_error(providerMessages.textString("CP-008060"));
    }
    if (publicKey.empty()) {
        throw PublicKeyEmpty();
    }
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
