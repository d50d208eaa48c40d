// qs-transmit: drives the signing library from the command line, for tests.
//
// Loads libQUOLTSigner.so (the build's own, or the one named with
// --library), reads one JSON request per line on standard input,
//
//   {"id": 10, "route": "/session/open", "params": {...}, "sessionId": "...",
//    "origin": "https://...", "detectorCommandIds": [1, 2]}
//
// (every member optional), calls transmit with it and prints the response
// record as one JSON line:
//
//   {"return": 0, "commandId": 10, "result": ..., "error": {"code": 0,
//    "message": "", "data": ""}, "detectorOutput": ""}
//
// "nullRequest": true or "nullResponse": true pass a null pointer instead of
// that record. The session id "$session" stands for the id of the session
// opened last, so one script can open a session and
// use it; so does the parameter "cfcSessionId" of a multiclient session. A line that is not a JSON
// object gives {"driverError": text}.

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/dynamic_library.h"
#include "common/json_keys.h"
#include "common/routes.h"
#include "common/transmit_types.h"

namespace {

using nlohmann::json;

namespace request_key {
constexpr const char* kId = "id";
constexpr const char* kRoute = "route";
constexpr const char* kParams = "params";
constexpr const char* kSessionId = "sessionId";
constexpr const char* kOrigin = "origin";
constexpr const char* kDetectorCommandIds = "detectorCommandIds";
constexpr const char* kNullRequest = "nullRequest";
constexpr const char* kNullResponse = "nullResponse";
constexpr const char* kLastSession = "$session";
}  // namespace request_key

namespace reply_key {
constexpr const char* kReturn = "return";
constexpr const char* kCommandId = "commandId";
constexpr const char* kDetectorOutput = "detectorOutput";
constexpr const char* kDriverError = "driverError";
}  // namespace reply_key

// The commands whose text result is a new session's id.
bool opensSession(const TransmitRequest& request) {
    const int32_t id = request.commandId != 0 ? request.commandId
                                              : routes::findCommandId(request.route).value_or(0);
    return id == *routes::findCommandId("/session/open") ||
           id == *routes::findCommandId("/multiclient/session/open");
}

TransmitRequest toRequest(const json& line) {
    TransmitRequest request;
    request.commandId = line.value(request_key::kId, 0);
    request.route = line.value(request_key::kRoute, std::string());
    request.params = line.contains(request_key::kParams) ? line.at(request_key::kParams) : json();
    request.sessionId = line.value(request_key::kSessionId, std::string());
    request.origin = line.value(request_key::kOrigin, std::string());
    request.detectorCommandIds =
        line.value(request_key::kDetectorCommandIds, std::vector<int32_t>());
    return request;
}

json toReply(int32_t returned, const TransmitRequest& request, const TransmitResponse& response) {
    namespace envelope = jsonkey::envelope;
    json error = json::object();
    error[std::string(envelope::kCode)] = response.error.code();
    error[std::string(envelope::kMessage)] = response.error.message();
    error[std::string(envelope::kData)] = response.error.details();

    json reply = json::object();
    reply[reply_key::kReturn] = returned;
    reply[reply_key::kCommandId] = request.commandId;
    reply[std::string(envelope::kResult)] = response.result;
    reply[std::string(envelope::kError)] = std::move(error);
    reply[reply_key::kDetectorOutput] = response.detectorOutput;
    if (!response.warning.is_null()) {
        reply[std::string(envelope::kWarning)] = response.warning;
    }
    return reply;
}

int usage() {
    std::cerr << "usage: qs-transmit [--library PATH] < requests\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string libraryPath = QUOLT_SIGNER_LIBRARY;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--library" && i + 1 < argc) {
            libraryPath = argv[++i];
        } else {
            return usage();
        }
    }

    try {
        const DynamicLibrary library(libraryPath);
        const auto transmit =
            reinterpret_cast<TransmitFunction>(library.getFunction(kTransmitSymbol));

        std::string lastSession;
        for (std::string text; std::getline(std::cin, text);) {
            if (text.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            json reply;
            try {
                const json line = json::parse(text);
                if (!line.is_object()) {
                    throw std::invalid_argument("a request is a JSON object");
                }
                TransmitRequest request = toRequest(line);
                if (request.sessionId == request_key::kLastSession) {
                    request.sessionId = lastSession;
                }
                if (request.params.is_object() &&
                    request.params.value(jsonkey::session::kCfcSessionId, std::string()) ==
                        request_key::kLastSession) {
                    request.params[std::string(jsonkey::session::kCfcSessionId)] = lastSession;
                }
                TransmitResponse response;
                const int32_t returned =
                    transmit(line.value(request_key::kNullRequest, false) ? nullptr : &request,
                             line.value(request_key::kNullResponse, false) ? nullptr : &response);
                reply = toReply(returned, request, response);
                if (returned == 0 && opensSession(request) && response.result.is_string()) {
                    lastSession = response.result.get<std::string>();
                }
            } catch (const std::exception& e) {
                reply = {{reply_key::kDriverError, e.what()}};
            }
            std::cout << reply.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "qs-transmit: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
