#pragma once

#include <memory>
#include <string_view>

#include "signer/keystore/file_crypto.h"

// The engine that holds keys of a crypto type: the software engine for
// "std", "agava" and "crc", the Crypto-COM engine for the Crypto-COM types;
// UnsupportedCryptoType (UnknownCryptoType for an unregistered id) for any
// other type. Exact, case-sensitive comparison.
std::shared_ptr<AbstractFileCrypto> getFileCrypto(std::string_view cryptoType);
