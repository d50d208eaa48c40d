#include "signer/csp/csp_family.h"

#include <memory>
#include <string>
#include <string_view>

#include "common/shared_constants.h"
#include "signer/csp/capi_container.h"
#include "signer/csp/crypto_com.h"
#include "signer/csp/crypto_com_store.h"
#include "signer/csp/digest_ccom.h"
#include "signer/csp/digest_cryptoapi.h"
#include "signer/csp/verify_sign_cryptoapi.h"
#include "signer/keystore/engine_registry.h"
#include "signer/records/crypto_types.h"
#include "signer/records/key_descriptions.h"

namespace {

// ViPNet hashes through CryptoAPI as the other CSPs do.
bool hashesThroughCryptoApi(std::string_view cryptoType) {
    namespace ct = cryptotype;
    return cryptoType == ct::kCryptoPro || cryptoType == ct::kSignalCom ||
           cryptoType == ct::kViPNet;
}

}  // namespace

void registerCspFamily() {
    registerCryptoComSource({[] { return CryptoCom::instance(); }, &CryptoCom::isLibraryFound});
    registerDigestEngine(crypto::isCryptoComType,
                         [](std::string_view) { return std::make_shared<DigestCcom>(); });
    registerDigestEngine(hashesThroughCryptoApi, [](std::string_view cryptoType) {
        capi::checkCspInstalled(std::string(cryptoType));
        return std::make_shared<DigestCryptoApi>();
    });
    registerVerifySignEngine(crypto::isCspType, [](std::string_view cryptoType) {
        capi::checkCspInstalled(std::string(cryptoType));
        return std::make_shared<VerifySignCryptoApi>(getDigestEngine(cryptoType),
                                                     std::string(cryptoType));
    });
    registerFileKeyStore(keystore_kind::kCryptoCom, [](const std::string& path, bool createNew) {
        return std::make_shared<CryptoComStore>(path, createNew);
    });
}
