#pragma once

#include <string_view>

#include "common/transmit_types.h"

// The library request of one HTTP request. For a URI under "/v1" the command
// comes from the route table (0 with the route kept when the table lacks it,
// so the library answers it); for any other URI from the body's numeric "id".
// "params" must be an object; detector command ids ride in its "addedInfo"
// member and are taken out of it. Every failure is a BasicException: 201 for
// a body that is not an object or has no usable id, 203 for bad "params",
// 202 with the parser's text for a body that is not JSON.
TransmitRequest transmitRequestFromBody(std::string_view body, std::string_view origin,
                                        std::string_view uri);
