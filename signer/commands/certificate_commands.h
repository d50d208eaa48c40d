#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

class ICryptoProvider;

// A certificate request made with the provider's current key from the
// request object's "subjectDN", "extensions" and "rsaHashAlgorithm", as the
// text of its DER in format. Shared by the commands that create a request on
// its own and together with a new key.
std::string createPkcs10FromParams(ICryptoProvider& provider, const nlohmann::json& params,
                                   std::string_view format);

// A decimal number the way the C library's strtoull reads one (leading
// white space and "+" accepted, trailing characters ignored), except that a
// minus sign is refused instead of wrapping round to a huge value.
// std::invalid_argument without digits or with a minus sign,
// std::out_of_range past 64 bits.
uint64_t parseUnsignedDecimal(const std::string& text);
