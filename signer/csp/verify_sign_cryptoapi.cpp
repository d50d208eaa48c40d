#include "signer/csp/verify_sign_cryptoapi.h"

#include <utility>

#include "common/trace.h"
#include "pki/gost_params.h"
#include "signer/csp/capi_container.h"
#include "signer/records/provider_errors.h"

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
    capi::checkCspInstalled(cryptoType_);
    return capi::verifySign(data, publicKey, signAlgorithm, paramsOid, signature);
}

bool VerifySignCryptoApi::verifyRsaSign(const Bytes& data, const Bytes& signature,
                                        const RsaPublicKey& publicKey,
                                        const Algorithm& digestAlgorithm) {
    TraceScope trace("VerifySignCryptoApi::verifyRsaSign");
    capi::checkCspInstalled(cryptoType_);
    return capi::verifyRsaSign(data, signature, publicKey, digestAlgorithm);
}
