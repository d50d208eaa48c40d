#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

class ReadBreaks;

// An update or a document arrives as one JSON body whose "params" hold the
// bytes as a text of twice their size. Parsed as JSON, that text would be
// read a character at a time and copied twice more; instead the large texts
// are cut out of the body and read in place.
struct CutBody {
    // The body with each cut text replaced by "".
    std::string rest;
    // The cut texts (the characters between the quotes), by key.
    std::map<std::string, std::string_view, std::less<>> values;
    // The bytes of the hexKey's cut text, decoded as the scan passed it,
    // when it is all hex digits; none otherwise.
    std::optional<Bytes> hexBytes;
    // The keys whose cut texts are written with escapes (escapedKey's), to
    // be unescaped before they are read.
    std::set<std::string, std::less<>> escaped;
};

// Cuts the string values of the given keys of the top-level "params" object,
// and any other of its string values of at least largeText characters, out
// of body. Only texts that JSON would read unchanged are cut (printable
// ASCII without escapes: hex and Base64 are), and escapedKey's text however
// it is written (a save's data, which some servers' encoders write with
// "\/" or "\u002B"); nothing is cut from a body that is not a well-formed
// object as far as the scan goes. Keys are read as the parser reads them,
// escapes and all. The views point into
// body. With releaseScanned the body is a private, read-only mapping of a
// file, and the pages of long texts are dropped as the scan passes them
// (they come back from the file when read): a spooled document is then
// never held whole in the worker's memory. The text of hexKey (one of keys)
// is read as hex digits as it is scanned, so that a document is decoded in
// the same pass that finds its end, and its pages are read once. With
// breaks, the scan tells them what it passed (JsonScanner).
CutBody cutParams(std::string_view body, const std::vector<std::string_view>& keys,
                  size_t largeText = SIZE_MAX, bool releaseScanned = false,
                  std::string_view hexKey = {}, std::string_view escapedKey = {},
                  ReadBreaks* breaks = nullptr);

// The raw JSON texts of a body's top-level "id" and of its "params"'
// "propertyValue", as the parser would keep them (the last of each, keys
// read with their escapes), found by a scan that builds no value: a body
// that names its command is sorted to its kind without being parsed. Both
// empty for a body that is not an object well formed as far as the scan
// goes.
struct EnvelopeMembers {
    std::optional<std::string_view> id;
    std::optional<std::string_view> propertyValue;
};
// With releaseScanned, as cutParams takes it.
EnvelopeMembers scanEnvelope(std::string_view body, bool releaseScanned = false);
