#include "common/shared_codes.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "standins/token-modules/applet_link.h"
