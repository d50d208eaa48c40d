/*
 * Fills the engine registries with factories for the PKCS#11 digest and verification engines and
 * hands the Rutoken code a maker for its PKCS#11 view. A registration pairs a test on the crypto
 * type with a lambda that builds the engine. Module paths and slots are looked up inside the
 * lambdas, so registering loads no module and needs no token present; a missing module or token
 * shows when an engine is asked for.
 */
#include "signer/pkcs11/pkcs11_family.h"

#include <memory>
#include <string>
#include <string_view>

#include "common/shared_constants.h"
#include "signer/keystore/engine_registry.h"
#include "signer/pkcs11/digest_pkcs11.h"
#include "signer/pkcs11/pkcs11_module.h"
#include "signer/pkcs11/rutoken_ecp.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/pkcs11/verify_sign_kamvo.h"
#include "signer/records/crypto_types.h"
#include "signer/tokens/rutoken.h"

namespace {

bool isKamvo(std::string_view cryptoType) {
    return cryptoType == cryptotype::kKamvo;
}

bool isJaCarta2(std::string_view cryptoType) {
    return cryptoType == cryptotype::kJaCarta2;
}

}  // namespace

void registerPkcs11Family() {
    registerDigestEngine(isKamvo, [](std::string_view) { return std::make_shared<DigestKamvo>(); });
    registerDigestEngine(crypto::isRuToken2Type, [](std::string_view) {
        const std::string module = pkcs11::ruTokenEcpModulePath();
        // The slot is searched anew for each engine made, so a token plugged in after start-up is
        // found.
        const CK_SLOT_ID slot = pkcs11::findEcpSlot(*Pkcs11::instance(module, true));
        return std::make_shared<DigestPkcs11>(module, slot);
    });
    registerDigestEngine(isJaCarta2, [](std::string_view) {
        const std::string module = pkcs11::jacarta2ModulePath();
        const CK_SLOT_ID slot = pkcs11::findGostSlot(*Pkcs11::instance(module, true));
        return std::make_shared<DigestPkcs11>(module, slot);
    });
    registerVerifySignEngine(isKamvo,
                             [](std::string_view) { return std::make_shared<VerifySignKamvo>(); });
    rutoken::setPkcs11ViewMaker([](const std::string& readerName) -> std::shared_ptr<KeyStore> {
        return std::make_shared<pkcs11::RuToken>(readerName);
    });
}
