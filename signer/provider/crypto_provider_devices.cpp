#include "signer/provider/crypto_provider.h"
#include "signer/provider/provider_errors.h"
#include "signer/tokens/scard_provider.h"

std::vector<std::string> ICryptoProvider::listReaders() {
    SCardProvider readers;
    return readers.listReaders();
}

bool ICryptoProvider::setLumvexSignFontSize(uint8_t) {
    getKeyStoreInfo();
    return false;
}

void ICryptoProvider::createCryptoProContainer() {
    getKeyStoreInfo();
    throw InvalidTokenCPC();
}
