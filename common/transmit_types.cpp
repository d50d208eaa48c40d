#include "common/transmit_types.h"

#include "common/routes.h"
#include "common/text_utils.h"

void TransmitRequest::resolveCommandId() {
    commandId = routes::commandIdForRoute(route);
}

bool isWebOrigin(std::string_view origin) {
    // Compared as the settings store keeps hosts: lower-case and trimmed.
    const std::string normalised = utils::trim(utils::toLower(origin));
    return utils::startsWith(normalised, "http://") || utils::startsWith(normalised, "https://");
}
