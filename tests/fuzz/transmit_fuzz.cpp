// Posts requests into the signing library as the host hands them over: the
// first line of the input is the route, the rest the request body. The body
// is read with the host's bounded reader and its params go to transmit on a
// live session of one site, whatever session id the body names; a second
// site's session must still answer a ping afterwards. Any exception out of
// transmit, a crash, a read outside the input or undefined behaviour is a
// finding; so is a reply the host could not serialize.
//
// Commands that wait for a person or make keys (dialogs, key generation,
// the random-number set-up of a Crypto-COM store) are left out: they block
// or take seconds by design, not by a fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/routes.h"
#include "common/transmit_types.h"
#include "signer/commands/transmit.h"

namespace {

using nlohmann::json;

constexpr const char* kSite = "https://online.bank.test";
constexpr const char* kOtherSite = "https://www.other.test";

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

TransmitResponse send(int32_t id, const std::string& route, json params,
                      const std::string& sessionId, const char* origin) {
    TransmitRequest request;
    request.commandId = id;
    request.route = route;
    request.params = std::move(params);
    request.sessionId = sessionId;
    request.origin = origin;
    TransmitResponse response;
    check(transmit(&request, &response) == 0);
    return response;
}

// A home of its own, so that the settings file the requests write is the
// fuzzer's and goes with it; no desktop, so that nothing waits for a window.
class FuzzHome {
public:
    FuzzHome()
        : path_(std::filesystem::temp_directory_path() /
                ("quolt-transmit-fuzz-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
        ::setenv("HOME", path_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (path_ / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (path_ / ".local/share").c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    FuzzHome(const FuzzHome&) = delete;
    FuzzHome& operator=(const FuzzHome&) = delete;
    ~FuzzHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

private:
    std::filesystem::path path_;
};

void isolate() {
    static const FuzzHome home;
}

std::string openSession(const char* origin) {
    const TransmitResponse opened = send(command_id::kOpenSession, {}, json::object(), {}, origin);
    check(opened.result.is_string());
    return opened.result.get<std::string>();
}

bool isLeftOut(int32_t id) {
    return (id >= 200 && id <= 203) || id == 130 || id == 131 || id == 160 || id == 182 ||
           id == command_id::kUpdate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    isolate();
    static std::string session = openSession(kSite);
    static const std::string other = openSession(kOtherSite);

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    if (newline == std::string_view::npos) {
        return 0;
    }
    const std::string route(input.substr(0, newline));
    const auto id = routes::findCommandId(route);
    if (!id || isLeftOut(*id)) {
        return 0;
    }
    json body;
    try {
        body = parseBoundedJson(input.substr(newline + 1));
    } catch (const std::exception&) {
        return 0;  // the host answers 202 before the library is called
    }
    if (!body.is_object() || !body.contains("params") || !body["params"].is_object()) {
        return 0;
    }
    const TransmitResponse response = send(0, route, body["params"], session, kSite);
    // What the host sends back: the result and the error's texts.
    (void)response.result.dump(-1, ' ', false, json::error_handler_t::replace);
    (void)json(response.error.message()).dump(-1, ' ', false, json::error_handler_t::replace);

    // Closed, or dropped for newer sessions of the site: a fresh one.
    if (send(command_id::kPing, {}, json::object(), session, kSite).error.code() != 0) {
        session = openSession(kSite);
    }
    check(send(command_id::kPing, {}, json::object(), other, kOtherSite).error.code() == 0);
    return 0;
}
