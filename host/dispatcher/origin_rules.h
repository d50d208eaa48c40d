#pragma once

#include <string>
#include <string_view>

// The caller's origin from an "Origin" value or a "Referer" value: a text
// holding "https://" followed later by "/" is cut before that "/" (a referer
// becomes scheme, host and port); any other text comes back unchanged.
std::string originOf(std::string_view text);

// Refuses origins that a page on the user's own machine or a sandboxed frame
// would carry: "null", and anything containing "127.0.0.1" or "localhost".
// Throws CommandIsForbidden (206). An empty origin passes.
void checkOrigin(std::string_view origin);
