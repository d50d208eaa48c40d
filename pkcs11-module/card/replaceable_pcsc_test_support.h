#pragma once

#include "pkcs11-module/card/pcsc_api.h"

// For test programs only: they link their own pcsc()
// (replaceable_pcsc_test_support.cpp) in place of the module's, which
// answers the installed table, or the system's while none is installed.
namespace kamvo {

// Installs another table (null: the system's again).
void setPcscApi(const PcscApi* api);

}  // namespace kamvo
