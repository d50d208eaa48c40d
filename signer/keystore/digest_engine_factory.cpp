#include <memory>

#include "common/shared_constants.h"
#include "signer/csp/capi_container.h"
#include "signer/csp/digest_ccom.h"
#include "signer/csp/digest_cryptoapi.h"
#include "signer/keystore/digest_engine.h"
#include "signer/keystore/digest_pkcs11.h"
#include "signer/keystore/digest_std.h"
#include "signer/pkcs11/pkcs11_module.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"

std::shared_ptr<DigestEngine> getDigestEngine(std::string_view cryptoType) {
    namespace ct = cryptotype;
    if (cryptoType == ct::kKamvo) {
        return std::make_shared<DigestKamvo>();
    }
    if (crypto::isRuToken2Type(cryptoType)) {
        const std::string module = pkcs11::ruTokenEcpModulePath();
        const CK_SLOT_ID slot = pkcs11::findEcpSlot(*Pkcs11::instance(module, true));
        return std::make_shared<DigestPkcs11>(module, slot);
    }
    if (cryptoType == ct::kJaCarta2) {
        const std::string module = pkcs11::jacarta2ModulePath();
        const CK_SLOT_ID slot = pkcs11::findGostSlot(*Pkcs11::instance(module, true));
        return std::make_shared<DigestPkcs11>(module, slot);
    }
    if (crypto::isCryptoComType(cryptoType)) {
        return std::make_shared<DigestCcom>();
    }
    // ViPNet hashes through CryptoAPI as the other CSPs do.
    if (cryptoType == ct::kCryptoPro || cryptoType == ct::kSignalCom ||
        cryptoType == ct::kViPNet) {
        capi::checkCspInstalled(std::string(cryptoType));
        return std::make_shared<DigestCryptoApi>();
    }
    if (cryptoType == ct::kStd) {
        return std::make_shared<DigestStd>();
    }
    throw FunctionNotImplemented();
}
