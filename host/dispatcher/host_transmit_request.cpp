#include "host/dispatcher/host_transmit_request.h"

#include <atomic>
#include <cmath>
#include <exception>
#include <limits>

#include "common/bounded_json.h"
#include "common/code_pages.h"
#include "common/json_keys.h"
#include "common/message_catalog.h"
#include "common/routes.h"
#include "common/site.h"
#include "host/dispatcher/host_reply.h"
#include "host/dispatcher/large_params.h"

namespace {

using nlohmann::json;

constexpr size_t kMaxErrorTextBytes = 512;
// Longer than any JSON number a command id can be written as.
constexpr size_t kLongestNumber = 64;

std::atomic<uint64_t> bodiesParsed{0};

// The member "addedInfo" of params carries, when its "1" is an array, the
// ids of detector commands; with "2" equal to "1.1" they are taken.
constexpr const char* kDetectorIds = "1";
constexpr const char* kDetectorVersion = "2";
constexpr const char* kDetectorVersionWithIds = "1.1";

// A JSON number as a 32-bit command id; nothing for other values and for
// numbers outside the 32-bit range, which name no command.
std::optional<int32_t> toInt32(const json& value) {
    if (value.is_number_integer() || value.is_number_unsigned()) {
        if (value.is_number_unsigned()) {
            const auto number = value.get<uint64_t>();
            if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
                return std::nullopt;
            }
            return static_cast<int32_t>(number);
        }
        const auto number = value.get<int64_t>();
        if (number < std::numeric_limits<int32_t>::min() ||
            number > std::numeric_limits<int32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<int32_t>(number);
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        if (!(number >= std::numeric_limits<int32_t>::min() &&
              number <= std::numeric_limits<int32_t>::max())) {
            return std::nullopt;
        }
        return static_cast<int32_t>(number);
    }
    return std::nullopt;
}

void takeDetectorIds(TransmitRequest& request) {
    const auto addedInfo = request.params.find(jsonkey::envelope::kAddedInfo);
    if (addedInfo == request.params.end() || !addedInfo->is_object()) {
        return;
    }
    const auto ids = addedInfo->find(kDetectorIds);
    if (ids == addedInfo->end() || !ids->is_array()) {
        return;
    }
    const json info = std::move(*addedInfo);
    request.params.erase(std::string(jsonkey::envelope::kAddedInfo));
    const auto version = info.find(kDetectorVersion);
    if (version == info.end() || *version != kDetectorVersionWithIds) {
        return;
    }
    for (const json& id : info.at(kDetectorIds)) {
        if (const auto number = id.is_number() ? toInt32(id) : std::nullopt) {
            request.detectorCommandIds.push_back(*number);
        }
    }
}

// The id of the body's "id" member, for a URI outside "/v1".
std::optional<int32_t> bodyCommandId(const json& parsed) {
    const auto id = parsed.find(jsonkey::envelope::kId);
    return id != parsed.end() ? toInt32(*id) : std::nullopt;
}

TransmitRequest build(std::string_view body, std::string_view origin, std::string_view uri) {
    ++bodiesParsed;
    json parsed = parseBoundedJson(body);
    if (!parsed.is_object()) {
        throw UnknownCommand();
    }
    TransmitRequest request;
    if (uri.starts_with(routes::kVersionPrefix)) {
        request.route = std::string(uri.substr(routes::kVersionPrefix.size()));
        request.commandId = routes::findCommandId(request.route).value_or(command_id::kFromRoute);
    } else {
        const auto number = bodyCommandId(parsed);
        // A page reaches by id only what it could reach by route: the reset
        // of every site's sessions and the library's own ids are the panel's.
        if (!number || (!isPanelOrigin(origin) && !routes::hasRoute(*number))) {
            throw UnknownCommand();
        }
        request.commandId = *number;
    }
    request.origin = std::string(origin);
    const auto session = parsed.find(jsonkey::envelope::kSessionId);
    if (session != parsed.end()) {
        request.sessionId = session->get<std::string>();
    }
    const auto params = parsed.find(jsonkey::envelope::kParams);
    if (params == parsed.end() || !params->is_object()) {
        throw InvalidParam();
    }
    request.params = std::move(*params);
    takeDetectorIds(request);
    return request;
}

}  // namespace

BodyRouting routingOfBody(std::string_view body, bool bodyMapped) {
    BodyRouting routing;
    const EnvelopeMembers members = scanEnvelope(body, bodyMapped);
    // A number is a short text; any other "id" names no command.
    if (members.id && members.id->size() <= kLongestNumber) {
        try {
            routing.commandId = toInt32(json::parse(*members.id));
        } catch (const std::exception&) {
        }
    }
    // A text with anything between its quotes is not empty, escapes or not.
    routing.proposesFolder = members.propertyValue && members.propertyValue->size() > 2 &&
                             members.propertyValue->front() == '"';
    return routing;
}

uint64_t requestBodiesParsed() noexcept {
    return bodiesParsed.load();
}

bool mayProposeFolder(std::string_view body) {
    return body.find(jsonkey::file_store::kPropertyValue) != std::string_view::npos ||
           body.find('\\') != std::string_view::npos;
}

std::string parserErrorText(const std::exception& error) {
    // The parser quotes what it read: bounded and printable, it can go back
    // to the page and into a log.
    return utils::printableText(error.what(), kMaxErrorTextBytes);
}

TransmitRequest transmitRequestFromBody(std::string_view body, std::string_view origin,
                                        std::string_view uri) {
    try {
        return build(body, origin, uri);
    } catch (const BasicException&) {
        throw;
    } catch (const std::exception& error) {
        throw BasicException(status::kTransmitFailed, parserErrorText(error));
    } catch (...) {
        throw BasicException(status::kTransmitFailed, libraryMessages.text("QS-006002"));
    }
}
