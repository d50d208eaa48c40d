#include "common/vendor-api/cryptoapi.h"
#include "standins/cryptoapi-csp/csp_status.h"
