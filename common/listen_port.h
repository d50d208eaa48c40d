#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/bytes.h"

// The port the host listens at, as "conf/nginx.conf" names it: the four
// characters behind the first "listen 127.0.0.1:". The user's installation
// may change it; the host, its update and the control panel read and write it.

inline constexpr std::string_view kListenAnchor = "listen 127.0.0.1:";
inline constexpr std::size_t kListenPortLength = 4;

// The (up to) four characters behind the first "listen 127.0.0.1:"; throws
// std::runtime_error with the text of "QS-010002" when there is none.
std::string readListenPort(std::string_view text);

// The text with those characters replaced by port (nothing is replaced when
// either is empty); the same error.
Bytes writeListenPort(const Bytes& config, std::string_view port);
