#include "common/bytes.h"
#include "common/vendor-api/rutoken_pkcs11.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "signer/pkcs11/token_modules.h"
