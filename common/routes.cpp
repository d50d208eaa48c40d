#include "common/routes.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "common/basic_exception.h"

namespace routes {
namespace {

constexpr std::array<Route, 73> kRoutes{{
    {"/session/ping", 3},
    {"/info", 5},
    {"/update", 9},
    {"/session/open", 10},
    {"/session/close", 11},
    {"/properties/get", 12},
    {"/properties/set", 13},
    {"/multiclient/session/open", 14},
    {"/session/mode/umarv", 16},
    {"/crash/info", 18},
    {"/sessions/info", 19},
    {"/keystore/pin/change", 105},
    {"/keystore/forget", 106},
    {"/keystore/info", 108},
    {"/keystores/current/set", 109},
    {"/keystores/list", 111},
    {"/csp/readers/list", 112},
    {"/keys/list", 120},
    {"/keys/current/set", 122},
    {"/key/public/get", 125},
    {"/key/forget", 126},
    {"/key/info", 127},
    {"/keys/create", 130},
    {"/ccom/pse", 131},
    {"/key/externalid/set", 132},
    {"/key/password/change", 133},
    {"/key/alias/set", 134},
    {"/key/delete", 135},
    {"/key/rawSign", 139},
    {"/lumvex/fontsize", 142},
    {"/key/sign", 143},
    {"/key/groupsign", 144},
    {"/digest/init", 145},
    {"/digest/update", 146},
    {"/digest/final", 147},
    {"/digest", 148},
    {"/pkcs7/parse", 149},
    {"/random/get", 150},
    {"/cryptotypes/list", 151},
    {"/zembra/confirm", 153},
    {"/cryptotype/version", 155},
    {"/pardiv/ca/import", 156},
    {"/pardiv/ca/find", 157},
    {"/cryptotype/info", 158},
    {"/kvaris/crypto_pro_container/create", 160},
    {"/certificate/import", 170},
    {"/certificate/delete", 171},
    {"/certificates/list", 172},
    {"/certificate/parse", 173},
    {"/certificate/key/set", 174},
    {"/key/pkcs10/create", 175},
    {"/sign/verify", 176},
    {"/key/pkcs10/sign", 179},
    {"/certificate/verify", 180},
    {"/certificate/installToSystemStore", 181},
    {"/certificate/createSelfSigned", 182},
    {"/pkcs10/verify", 183},
    {"/pkcs10/parse", 184},
    {"/gui/select_file", 200},
    {"/gui/select_folder", 201},
    {"/gui/show_certificate_info", 202},
    {"/gui/save_file", 203},
    {"/files/save", 301},
    {"/files/read", 302},
    {"/files/find", 303},
    {"/files/delete", 304},
    {"/files/properties/get", 305},
    {"/environment", 401},
    {"/x509/list", 500},
    {"/x509/sign", 501},
    {"/x509/encrypt", 502},
    {"/x509/decrypt", 503},
    {"/x509/authenticate", 504},
}};

using RouteMap = std::unordered_map<std::string_view, int32_t>;

// Made once, on the first look-up (thread-safe), and only read afterwards,
// so any number of threads may look routes up at once.
const RouteMap& routeMap() {
    static const RouteMap map = [] {
        RouteMap built;
        for (const auto& route : kRoutes) {
            built.emplace(route.path, route.commandId);
        }
        return built;
    }();
    return map;
}

// Filled while the program loads, before any request arrives.
[[maybe_unused]] const RouteMap& loadedRoutes = routeMap();

}  // namespace

std::span<const Route> allRoutes() {
    return kRoutes;
}

std::optional<int32_t> findCommandId(std::string_view path) {
    const auto& map = routeMap();
    auto found = map.find(path);
    if (found == map.end()) {
        return std::nullopt;
    }
    return found->second;
}

int32_t commandIdForRoute(std::string_view path) {
    auto id = findCommandId(path);
    if (!id) {
        throw UnknownCommand();
    }
    return *id;
}

std::optional<std::string_view> withoutVersionPrefix(std::string_view path) {
    if (path.size() <= kVersionPrefix.size() ||
        path.substr(0, kVersionPrefix.size()) != kVersionPrefix ||
        path[kVersionPrefix.size()] != '/') {
        return std::nullopt;
    }
    return path.substr(kVersionPrefix.size());
}

namespace {

constexpr std::array<int32_t, 53> kCryptoProviderCommandIds{
    105, 106, 108, 109, 111, 112, 113, 120, 122, 125, 126, 127, 130, 131, 132, 133, 134, 135,
    139, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151, 153, 155, 156, 157, 158, 160, 170,
    171, 172, 173, 174, 175, 176, 179, 180, 181, 182, 183, 184, 500, 501, 502, 503, 504};

// The file store's command that reads a property: it never asks the user.
constexpr int32_t kFilePropertyCommandId = 305;

}  // namespace

bool hasRoute(int32_t id) {
    const auto table = allRoutes();
    return std::any_of(table.begin(), table.end(),
                       [id](const Route& route) { return route.commandId == id; });
}

bool isCryptoProviderCommand(int32_t id) {
    return std::binary_search(kCryptoProviderCommandIds.begin(), kCryptoProviderCommandIds.end(),
                              id);
}

bool isGuiCommand(int32_t id) {
    return id >= 200 && id <= 203;
}

bool isFileStoreCommand(int32_t id) {
    return id >= 301 && id <= 305;
}

bool isWindowCommand(int32_t id) {
    return isGuiCommand(id);
}

bool asksOnlyForAProposedFolder(int32_t id) {
    return isFileStoreCommand(id) && id != kFilePropertyCommandId;
}

}  // namespace routes
