#include "common/bytes.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "signer/pkcs11/token_modules.h"
#include "standins/token-modules/rutoken_token_info.h"
