#pragma once

#include "pkcs11-module/card/pcsc_api.h"

// For test programs only: a PC/SC table of the test's own behind the module
// (FakePcsc installs one for its lifetime).
namespace kamvo {

// Installs another table (null: the system's again) and returns the one it
// replaces.
const PcscApi* setPcscApi(const PcscApi* api);

}  // namespace kamvo
