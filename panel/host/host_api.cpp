/*
 * Sends one JSON request to the local host over verified HTTPS and turns its reply into a value or
 * an exception. callHostApi turns the port text into a number, gives the client the host's
 * certificate, posts the parameters and passes the parsed reply to hostApiResult. That either
 * returns the result or logs the error and throws it. Nothing is kept between calls, so the
 * certificate file is read again for each one.
 */
#include "panel/host/host_api.h"

#include <limits>

#include "common/basic_exception.h"
#include "common/error_log.h"
#include "common/filesys.h"
#include "common/runtime_errors.h"
#include "common/transmit_types.h"
#include "panel/host/host_files.h"
#include "panel/host/server_certificate.h"
#include "panel/net/http_client.h"
#include "panel/widgets/panel_constants.h"

namespace {

// The value is read as 64 bits and then limited to 32: "99999999999" fits the first but is above
// 4294967295, so it throws out of range here instead of being cut to another number.
int32_t portNumber(const std::string& text) {
    const uint64_t value = rt::stoull(text);
    if (value > std::numeric_limits<uint32_t>::max()) {
        rt::throwStoulOutOfRange();
    }
    return static_cast<int32_t>(value);
}

// The host's certificate is made per installation and is in no system
// store: the client trusts it through its bundle. A missing file leaves the
// system's roots, against which the host fails verification.
std::string hostCertificateText() {
    try {
        const Bytes pem = filesys::readFile(hostPath(kServerCertificateFile));
        return std::string(pem.begin(), pem.end());
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

nlohmann::json hostApiResult(const nlohmann::json& reply) {
    const auto error = reply.find("error");
    // An "error" that is text, a number or null does not count as one: {"error":"text","result":5}
    // gives 5.
    if (error == reply.end() || !error->is_object()) {
        const auto result = reply.find("result");
        return result == reply.end() ? nlohmann::json() : *result;
    }
    writeErrorLog(error->dump());
    const auto code = error->find("code");
    const auto message = error->find("message");
    const auto data = error->find("data");
    // Fields that are missing or of another type fall back to 0 or empty text, so an error of {}
    // still throws.
    const uint16_t status =
        code != error->end() && code->is_number() ? static_cast<uint16_t>(code->get<int64_t>()) : 0;
    throw BasicException(
        status, message != error->end() && message->is_string() ? message->get<std::string>() : "",
        data != error->end() && data->is_string() ? data->get<std::string>() : "");
}

nlohmann::json callHostApi(const std::string& port, const std::string& route,
                           const nlohmann::json& params, const TransferProgress& progress,
                           int32_t timeoutSeconds, const TransferUi& ui) {
    curl::Client client(std::string(panel::kLocalServerHost), portNumber(port),
                        curl::kVerifiedHttps, true, hostCertificateText());
    const curl::Request request{true, route, "Origin:" + std::string(kPanelHttpOrigin),
                                nlohmann::json{{"params", params}}.dump()};
    const Bytes body = performWithProxyAuth(client, ProxyInfo{}, request, "QSCP-006111", progress,
                                            timeoutSeconds, ui);
    return hostApiResult(nlohmann::json::parse(body.begin(), body.end()));
}
