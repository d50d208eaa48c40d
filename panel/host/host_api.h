#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "panel/net/transfer.h"

// Posts {"params": params} to a route of the running host at 127.0.0.1:port
// over HTTPS, trusting the host folder's own server certificate, with the
// panel's origin. Returns the reply's "result" (null when absent); a reply
// whose "error" is an object throws BasicException with its code, message
// and data. A port text that is no number throws std::invalid_argument or
// std::out_of_range; transfer failures pass on (see performWithProxyAuth).
nlohmann::json callHostApi(const std::string& port, const std::string& route,
                           const nlohmann::json& params, const TransferProgress& progress,
                           int32_t timeoutSeconds, const TransferUi& ui);

// The reply's result, or its error as BasicException (logged first).
nlohmann::json hostApiResult(const nlohmann::json& reply);
