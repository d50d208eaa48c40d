#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/transmit_types.h"

// The reply's "error" member: {"code", "data", "message"}.
nlohmann::json makeErrorReply(const BasicException& error);

// Sets the reply's "result" (wrapped with the detector's output when there is
// one) and, for a failed request, its "error".
void makeReply(nlohmann::json& out, const TransmitResponse& response);

// The reply as it goes on the wire: compact, keys in byte order, UTF-8 not
// escaped. A text that is not valid UTF-8 throws the JSON library's error.
std::string serializeReply(const nlohmann::json& reply);
