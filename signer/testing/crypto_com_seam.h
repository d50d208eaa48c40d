#pragma once

// For tests, which stage the Crypto-COM release they need.

#include <memory>

#include "signer/csp/crypto_com.h"

// Makes engine the process-wide one (null: the next CryptoCom::instance()
// builds it again).
void replaceCryptoComInstance(std::shared_ptr<CryptoCom> engine);
