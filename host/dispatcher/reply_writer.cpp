#include "host/dispatcher/reply_writer.h"

#include "common/json_keys.h"

using nlohmann::json;

json makeErrorReply(const BasicException& error) {
    namespace envelope = jsonkey::envelope;
    json reply = json::object();
    reply[std::string(envelope::kCode)] = static_cast<unsigned>(error.code());
    reply[std::string(envelope::kData)] = error.details();
    reply[std::string(envelope::kMessage)] = error.message();
    return reply;
}

void makeReply(json& out, const TransmitResponse& response) {
    namespace envelope = jsonkey::envelope;
    if (response.detectorOutput.empty()) {
        out[std::string(envelope::kResult)] = response.result;
    } else {
        json wrapped = json::object();
        wrapped[std::string(envelope::kAddedInfo)] = response.detectorOutput;
        wrapped[std::string(envelope::kResult)] = response.result;
        out[std::string(envelope::kResult)] = std::move(wrapped);
    }
    if (!response.warning.is_null()) {
        out[std::string(envelope::kWarning)] = response.warning;
    }
    if (response.error.code() != 0) {
        out[std::string(envelope::kError)] = makeErrorReply(response.error);
    }
}

std::string serializeReply(const json& reply) {
    return reply.dump(-1, ' ', false, json::error_handler_t::strict);
}
