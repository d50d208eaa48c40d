#include "signer/keystore/file_crypto_factory.h"

#include "common/trace.h"
#include "signer/keystore/crypto_com_engine.h"
#include "signer/keystore/standart_crypto.h"
#include "signer/records/crypto_types.h"

std::shared_ptr<AbstractFileCrypto> getFileCrypto(std::string_view cryptoType) {
    TraceScope trace("getFileCrypto");
    if (cryptoType == "std" || cryptoType == "agava" || cryptoType == "crc") {
        return StandartCrypto::instance();
    }
    if (crypto::isCryptoComType(cryptoType)) {
        return cryptoComEngine();
    }
    UnsupportedCryptoType::raise(cryptoType);
}
