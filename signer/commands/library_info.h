#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

inline constexpr std::string_view kProductName = "QUOLT Signer";

// The answer of "/info": product name, version, platform and the client id.
nlohmann::json libraryInfo(const std::string& clientId);

// The answer of "/crash/info": how many crash reports the host program and
// the control panel left in the host folder's "logs", and the date of the
// latest. A missing "logs" folder throws the folder error.
nlohmann::json crashInfo();
