#pragma once

#include <cstdint>

#include "common/transmit_types.h"

// The signing library's two exports. Every call of the host program and the
// control panel enters here; several threads may call transmit at once.
extern "C" {

// 2.8.24.2; no side effects.
__attribute__((visibility("default"))) LibraryVersion QS_getVersion();

// Runs one request. Returns 203 when either pointer is null (nothing is read
// or written) and 0 otherwise: the outcome of the request, failures
// included, is in the response.
__attribute__((visibility("default"))) int32_t transmit(TransmitRequest* request,
                                                        TransmitResponse* response);
}
