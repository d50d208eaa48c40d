#include "common/transmit_types.h"

#include "common/routes.h"

void TransmitRequest::resolveCommandId() {
    commandId = routes::commandIdForRoute(route);
}
