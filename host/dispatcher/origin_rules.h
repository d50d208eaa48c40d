#pragma once

#include <string>
#include <string_view>

// The caller's origin from an "Origin" value or a "Referer" value: a text
// holding "https://" followed later by "/" is cut before that "/" (a referer
// becomes scheme, host and port); any other text comes back unchanged.
std::string originOf(std::string_view text);

// True for a host of the user's own machine: "localhost" and names under
// ".localhost", IPv4 127.0.0.0/8 and 0.0.0.0, IPv6 ::1 and :: (also as
// IPv4-mapped addresses).
bool isLocalHost(const std::string& host);

// Refuses origins that a page on the user's own machine or a sandboxed frame
// would carry: "null" (206 "QS-008003") and an http or https origin whose
// host is local (206 "QS-008004" naming the host), by what the host is, not
// by the text it contains. Throws CommandIsForbidden. An empty origin passes.
void checkOrigin(std::string_view origin);
