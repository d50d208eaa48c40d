#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/transmit_types.h"

// The library request of one HTTP request. For a URI under "/v1" the command
// comes from the route table (0 with the route kept when the table lacks it,
// so the library answers it); for any other URI from the body's numeric "id",
// which for any caller but the control panel must be an id a route leads to.
// The body is read with the bounds of parseBoundedJson.
// "params" must be an object; detector command ids ride in its "addedInfo"
// member and are taken out of it. Every failure is a BasicException: 201 for
// a body that is not an object or has no usable id, 203 for bad "params",
// 202 with the parser's text (printable, cut short) for a body that is not
// JSON or passes a bound.
TransmitRequest transmitRequestFromBody(std::string_view body, std::string_view origin,
                                        std::string_view uri);

// The text of the parser's error as a page is told it (with status 202).
std::string parserErrorText(const std::exception& error);

// What decides the lane of a request in its body, read as
// transmitRequestFromBody reads it but found by a scan (scanEnvelope), so
// that the body is parsed once, on its own lane: the numeric "id", as a
// request outside "/v1" names its command (nothing when the body is no JSON
// object or has no usable id), and whether "params" proposes a folder to
// the file store (a non-empty "propertyValue" text), which may bring up a
// question.
struct BodyRouting {
    std::optional<int32_t> commandId;
    bool proposesFolder = false;
};
// With bodyMapped, the body is a mapping of its file whose pages the scan
// drops as it passes them (scanEnvelope).
BodyRouting routingOfBody(std::string_view body, bool bodyMapped = false);

// The request bodies transmitRequestFromBody parsed since the process
// started, for tests and benchmarks: each body once.
uint64_t requestBodiesParsed() noexcept;

// False only where routingOfBody would find no folder proposed: the body
// names "propertyValue" nowhere, not even with escapes. A file-store body,
// which may hold a whole archive, is then not parsed once more to learn it.
bool mayProposeFolder(std::string_view body);
