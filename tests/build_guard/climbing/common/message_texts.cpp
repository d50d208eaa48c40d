#include "../standins/message-pro/mespro_store.h"
#include "vendor-api/message_pro.h"
