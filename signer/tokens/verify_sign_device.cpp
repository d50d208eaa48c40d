/*
 * Lets a key store check signatures itself behind the common verification interface. The factory
 * chooses a digest engine by the store's type and hands both to the wrapper, which passes each
 * check on to the store. Plain checks work through any KeyStore, while RSA checks need an
 * AbstractToken.
 */
#include "signer/tokens/verify_sign_device.h"

#include <stdexcept>
#include <utility>

#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "common/trace.h"
#include "signer/keystore/key_store.h"
#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"
#include "signer/tokens/abstract_token.h"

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
    // The RSA check is called through AbstractToken, so a store of another kind gives a null
    // pointer here and is refused.
    const auto token = std::dynamic_pointer_cast<AbstractToken>(device_);
    if (!token) {
        throw FunctionNotImplemented();
    }
    return token->verifyRsaSign(data, signature, publicKey, digestAlgorithm);
}

std::shared_ptr<VerifySignEngine> getDeviceVerifySignEngine(
    const std::shared_ptr<KeyStore>& device) {
    namespace ct = cryptotype;
    // Tested first, because the type is asked of the device on the next step.
    if (!device) {
        throw std::invalid_argument(providerMessages.textString("CP-008060"));
    }
    const std::string type = device->cryptoType();
    std::shared_ptr<DigestEngine> engine;
    // The RuToken 2 types are matched as a family, the others one by one by name. A type in no
    // branch throws before a wrapper exists, so a returned engine belongs to a listed type.
    if (crypto::isRuToken2Type(type)) {
        engine = getDigestEngine(ct::kKamvo);
    } else if (type == ct::kJaCarta2) {
        engine = getDigestEngine(ct::kJaCarta2);
    } else if (type == ct::kRuToken || type == ct::kMSKeyK || type == ct::kJaCarta ||
               type == ct::kLumvex1 || type == ct::kCryptoTokenEP || type == ct::kUMarv2Key) {
        engine = getDigestEngine(ct::kStd);
    } else {
        throw FunctionNotImplemented();
    }
    return std::make_shared<VerifySignHwDevice>(std::move(engine), device);
}
