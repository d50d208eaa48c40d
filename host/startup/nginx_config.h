#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The host's "conf/nginx.conf": everything in it is fixed when it ships but
// the level of the error log and the listening port, which the user's
// installation may change. At every start the host compares a SHA-1 digest of
// the file, with those two values cut out, to the digest of the file it was
// built with.

using ConfigDigest = std::array<uint8_t, 20>;

// The digest of the configuration this program was built with.
const ConfigDigest& shippedConfigDigest();

// The file's text without the error log's level (between "error_log
// logs/error.log " and the next ";") and the four port characters behind the
// first "listen 127.0.0.1:" that follows. A missing error-log anchor or ";"
// throws std::out_of_range "invalid string position".
std::string normalisedConfigText(std::string_view text);

ConfigDigest configDigest(std::string_view text);

// Nothing when the file at path is intact; otherwise why it is not: "Check
// nginx config hash check failed", the text of the error that stopped the
// check (an unreadable file, a missing anchor), or "Check nginx config common
// error".
std::optional<std::string> checkNginxConfig(const std::string& path,
                                            const ConfigDigest& reference = shippedConfigDigest());
