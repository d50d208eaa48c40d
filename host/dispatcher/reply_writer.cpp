#include "host/dispatcher/reply_writer.h"

#include <algorithm>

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

namespace {

std::string dumpCompact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

// Printable ASCII but the quote and the backslash: the JSON text is the text
// itself between quotes. Signatures and certificates go out in hex or Base64
// and are all such text; the JSON library would write them a character at a
// time, checking each for an escape.
bool isPlainText(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
}

void appendText(const std::string& text, std::string& out) {
    if (isPlainText(text)) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += dumpCompact(json(text));
    }
}

// The same text as dumpCompact: members in the object's own (byte) order,
// no spaces.
void appendValue(const json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) {
                out += ',';
            }
            first = false;
            appendText(key, out);
            out += ':';
            appendValue(member, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const json& element : value) {
            if (!first) {
                out += ',';
            }
            first = false;
            appendValue(element, out);
        }
        out += ']';
    } else if (value.is_string()) {
        appendText(value.get_ref<const std::string&>(), out);
    } else {
        out += dumpCompact(value);
    }
}

}  // namespace

std::string serializeReply(const json& reply) {
    std::string out;
    appendValue(reply, out);
    return out;
}
