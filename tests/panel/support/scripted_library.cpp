// A stand-in signing library for the bridge's tests. It exports the two
// functions of the real one and answers from a JSON script in the file that
// QUOLT_LIBRARY_SCRIPT names:
//
//   {"version": [2, 8, 24, 2],
//    "answers": {"3": {"result": null},
//                "172": [{"result": [1]}, {"error": {"status": 325, "message": "…"}}]}}
//
// An answer is {"result": value}, {"error": {"status", "message"}} or
// {"return": n} (transmit's own return value). A list is used in turn, its
// last answer repeating. A command without an answer gets a null result.
// Every request is appended as one JSON line to QUOLT_LIBRARY_REQUESTS.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/transmit_types.h"

namespace {

std::mutex scriptMutex;
std::map<std::string, size_t> answersUsed;

nlohmann::json readScript() {
    const char* path = std::getenv("QUOLT_LIBRARY_SCRIPT");
    if (path == nullptr) {
        return nlohmann::json::object();
    }
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) LibraryVersion QS_getVersion() {
    std::lock_guard<std::mutex> guard(scriptMutex);
    const nlohmann::json script = readScript();
    LibraryVersion version{0, 0, 0, 0};
    if (script.is_object() && script.contains("version")) {
        const auto& numbers = script["version"];
        version = {numbers.at(0).get<int32_t>(), numbers.at(1).get<int32_t>(),
                   numbers.at(2).get<int32_t>(), numbers.at(3).get<int32_t>()};
    }
    return version;
}

__attribute__((visibility("default"))) int32_t transmit(TransmitRequest* request,
                                                        TransmitResponse* response) {
    if (request == nullptr || response == nullptr) {
        return 203;
    }
    std::lock_guard<std::mutex> guard(scriptMutex);
    if (const char* log = std::getenv("QUOLT_LIBRARY_REQUESTS")) {
        std::ofstream(log, std::ios::app) << nlohmann::json{{"commandId", request->commandId},
                                                            {"params", request->params},
                                                            {"sessionId", request->sessionId},
                                                            {"origin", request->origin}}
                                                 .dump()
                                          << "\n";
    }
    const nlohmann::json script = readScript();
    const std::string id = std::to_string(request->commandId);
    // Answers are counted per script file, so each test starts afresh.
    const char* scriptPath = std::getenv("QUOLT_LIBRARY_SCRIPT");
    const std::string counter = std::string(scriptPath != nullptr ? scriptPath : "") + "#" + id;
    if (!script.is_object() || !script.contains("answers") || !script["answers"].contains(id)) {
        response->result = nullptr;
        return 0;
    }
    nlohmann::json answer = script["answers"][id];
    if (answer.is_array()) {
        const size_t used = answersUsed[counter]++;
        answer =
            answer.empty() ? nlohmann::json::object() : answer[std::min(used, answer.size() - 1)];
    }
    if (answer.contains("return")) {
        return answer["return"].get<int32_t>();
    }
    if (answer.contains("error")) {
        response->error = BasicException(answer["error"].value("status", 200),
                                         answer["error"].value("message", std::string()));
        return 0;
    }
    response->result = answer.value("result", nlohmann::json());
    return 0;
}
}
