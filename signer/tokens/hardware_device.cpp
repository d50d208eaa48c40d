#include "signer/tokens/hardware_device.h"

#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"

std::string HardwareDevice::shortName() const {
    return crypto::getCryptoShortName(info_.typeId);
}

void HardwareDevice::createCryptoProContainer() {
    throw InvalidTokenCPC();
}
