// The provider's operations on the current store when it is a device: the
// Lumvex display, the CryptoPro container of a token and the Zembra
// confirmation code; and the reader list, which needs no store.

#include "common/algorithm_entries.h"
#include "pki/cms_signed_data.h"
#include "pki/pkcs9_attributes.h"
#include "signer/provider/crypto_provider_ru.h"
#include "signer/provider/signed_attributes.h"
#include "signer/records/provider_errors.h"
#include "signer/tokens/card_connection.h"
#include "signer/tokens/hardware_device.h"
#include "signer/tokens/zembra.h"

std::vector<std::string> CryptoProviderRU::listReaders() {
    const auto connection = makeCardConnection();
    auto readers = connection->listReaders();
    connection->disconnect();
    return readers;
}

bool CryptoProviderRU::setLumvexSignFontSize(uint8_t size) {
    Lock lock(mutex_);
    const auto store = currentKeyStore();
    if (!std::dynamic_pointer_cast<HardwareDevice>(store)) {
        return false;
    }
    return store->setLumvexSignFontSize(size);
}

void CryptoProviderRU::createCryptoProContainer() {
    Lock lock(mutex_);
    const auto device = std::dynamic_pointer_cast<HardwareDevice>(currentKeyStore());
    if (!device) {
        throw InvalidTokenCPC();
    }
    device->createCryptoProContainer();
}

Bytes CryptoProviderRU::confirm(const Bytes& digest,
                                const std::vector<SignedAttributeEntry>& attributes) {
    Lock lock(mutex_);
    const auto device = std::dynamic_pointer_cast<Zembra>(currentKeyStore());
    if (!device) {
        throw KeyStoreNotSelected();
    }
    // The digest goes into the message digest as the page computed it; the
    // device's code is the signature over exactly these attributes.
    const pkcs9::Attributes signedAttributes = pkcs9::makeSignedAttributes(
        digest, pkcs9::encodeAttributeValues(attributes), false, EssCertIdV2(), {}, {});
    Bytes code = device->confirm(signedAttributes);
    SignerInfo signer(device->serialNumberBytes(false), std::move(code), signedAttributes,
                      Algorithm(algorithms::kGost3410_2012_512WithGost3411_2012_512),
                      Algorithm(algorithms::kGost3411_2012_512), X509());
    return SignedData({signer}, cmsformat::kEmptyIssuer).encode(false);
}
