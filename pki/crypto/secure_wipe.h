#pragma once

#include "common/secure_wipe.h"

namespace icrypto {

// The crypto core wipes with the foundation library's one wipe.
using utils::wipeMemory;

}  // namespace icrypto
