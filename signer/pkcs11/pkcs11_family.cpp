#include "signer/pkcs11/pkcs11_family.h"

#include <memory>
#include <string>

#include "signer/pkcs11/rutoken_ecp.h"
#include "signer/tokens/rutoken.h"

void registerPkcs11Family() {
    rutoken::setPkcs11ViewMaker([](const std::string& readerName) -> std::shared_ptr<KeyStore> {
        return std::make_shared<pkcs11::RuToken>(readerName);
    });
}
