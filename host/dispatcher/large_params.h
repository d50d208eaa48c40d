#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// An update arrives as one JSON body whose "params" hold the archive as a
// text of twice its size. Parsed as JSON, that text would be copied twice
// more; instead the large texts are cut out of the body and read in place.
struct CutBody {
    // The body with each cut text replaced by "".
    std::string rest;
    // The cut texts (the characters between the quotes), by key.
    std::map<std::string, std::string_view, std::less<>> values;
};

// Cuts the string values of the given keys of the top-level "params" object
// out of body. Only texts without escapes are cut (hex and Base64 have
// none); nothing is cut from a body that is not a well-formed object as far
// as the scan goes. The views point into body.
CutBody cutParams(std::string_view body, const std::vector<std::string_view>& keys);
