#include "pkcs11-module/card/pcsc_api.h"

namespace kamvo {

const PcscApi& pcsc() {
    return systemPcsc();
}

}  // namespace kamvo
