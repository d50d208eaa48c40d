#include "pkcs11-module/core/gost28147_contexts.h"

namespace kamvo {

SboxRows gost28147SboxSet(uint32_t index) {
    if (index < 1 || index > 8) {
        return nullptr;
    }
    return icrypto::sboxSetRows(static_cast<int>(index) - 1);
}

}  // namespace kamvo
