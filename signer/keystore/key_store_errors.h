#pragma once

// Errors of the key-store file that the provider's error family does not
// hold: the content of a file whose container opened failed its checksum.

#include "signer/records/provider_errors.h"

class FileKeyStoreCheckSumError : public ProviderCatalogError {
public:
    FileKeyStoreCheckSumError() noexcept : ProviderCatalogError("CP-009004") {}
};
