#include "host/dispatcher/host_transmit_request.h"

#include <cmath>
#include <exception>
#include <limits>

#include "common/json_keys.h"
#include "common/json_moving_parse.h"
#include "common/message_catalog.h"
#include "common/routes.h"
#include "host/dispatcher/host_reply.h"

namespace {

using nlohmann::json;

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

TransmitRequest build(std::string_view body, std::string_view origin, std::string_view uri) {
    json parsed = parseJsonMovingStrings(body);
    if (!parsed.is_object()) {
        throw UnknownCommand();
    }
    TransmitRequest request;
    if (uri.starts_with(routes::kVersionPrefix)) {
        request.route = std::string(uri.substr(routes::kVersionPrefix.size()));
        request.commandId = routes::findCommandId(request.route).value_or(command_id::kFromRoute);
    } else {
        const auto id = parsed.find(jsonkey::envelope::kId);
        const auto number = id != parsed.end() ? toInt32(*id) : std::nullopt;
        if (!number) {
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

TransmitRequest transmitRequestFromBody(std::string_view body, std::string_view origin,
                                        std::string_view uri) {
    try {
        return build(body, origin, uri);
    } catch (const BasicException&) {
        throw;
    } catch (const std::exception& error) {
        throw BasicException(status::kTransmitFailed, error.what());
    } catch (...) {
        throw BasicException(status::kTransmitFailed, libraryMessages.text("QS-006002"));
    }
}
