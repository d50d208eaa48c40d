#include "common/routes.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "common/basic_exception.h"

namespace routes {
namespace {

namespace cmd = command_id;

constexpr std::array<Route, 73> kRoutes{{
    {"/session/ping", cmd::kPing},
    {"/info", cmd::kInfo},
    {"/update", cmd::kUpdate},
    {"/session/open", cmd::kOpenSession},
    {"/session/close", cmd::kCloseSession},
    {"/properties/get", cmd::kGetProperties},
    {"/properties/set", cmd::kSetProperties},
    {"/multiclient/session/open", cmd::kOpenMulticlientSession},
    {"/session/mode/umarv", cmd::kSetUMarvMode},
    {"/crash/info", cmd::kCrashInfo},
    {"/sessions/info", cmd::kSessionsInfo},
    {"/keystore/pin/change", cmd::kKeyStorePinChange},
    {"/keystore/forget", cmd::kKeyStoreForget},
    {"/keystore/info", cmd::kKeyStoreInfo},
    {"/keystores/current/set", cmd::kKeyStoreCurrentSet},
    {"/keystores/list", cmd::kKeyStoresList},
    {"/csp/readers/list", cmd::kCspReadersList},
    {"/keys/list", cmd::kKeysList},
    {"/keys/current/set", cmd::kKeyCurrentSet},
    {"/key/public/get", cmd::kPublicKeyGet},
    {"/key/forget", cmd::kKeyForget},
    {"/key/info", cmd::kKeyInfo},
    {"/keys/create", cmd::kKeysCreate},
    {"/ccom/pse", cmd::kInitRndByCharacters},
    {"/key/externalid/set", cmd::kKeyExternalIdSet},
    {"/key/password/change", cmd::kKeyPasswordChange},
    {"/key/alias/set", cmd::kKeyAliasSet},
    {"/key/delete", cmd::kKeyDelete},
    {"/key/rawSign", cmd::kRawSign},
    {"/lumvex/fontsize", cmd::kLumvexFontSize},
    {"/key/sign", cmd::kSign},
    {"/key/groupsign", cmd::kGroupSign},
    {"/digest/init", cmd::kDigestInit},
    {"/digest/update", cmd::kDigestUpdate},
    {"/digest/final", cmd::kDigestFinal},
    {"/digest", cmd::kDigest},
    {"/pkcs7/parse", cmd::kPkcs7Parse},
    {"/random/get", cmd::kRandomGet},
    {"/cryptotypes/list", cmd::kCryptoTypesList},
    {"/zembra/confirm", cmd::kZembraConfirm},
    {"/cryptotype/version", cmd::kCryptoTypeVersion},
    {"/pardiv/ca/import", cmd::kRootCaImport},
    {"/pardiv/ca/find", cmd::kRootCaFind},
    {"/cryptotype/info", cmd::kCryptoTypeInfo},
    {"/kvaris/crypto_pro_container/create", cmd::kCryptoProContainerCreate},
    {"/certificate/import", cmd::kCertificateImport},
    {"/certificate/delete", cmd::kCertificateDelete},
    {"/certificates/list", cmd::kCertificatesList},
    {"/certificate/parse", cmd::kCertificateParse},
    {"/certificate/key/set", cmd::kKeyByCertificate},
    {"/key/pkcs10/create", cmd::kPkcs10Create},
    {"/sign/verify", cmd::kSignVerify},
    {"/key/pkcs10/sign", cmd::kPkcs10Sign},
    {"/certificate/verify", cmd::kCertificateVerify},
    {"/certificate/installToSystemStore", cmd::kInstallToSystemStore},
    {"/certificate/createSelfSigned", cmd::kCreateSelfSigned},
    {"/pkcs10/verify", cmd::kPkcs10Verify},
    {"/pkcs10/parse", cmd::kPkcs10Parse},
    {"/gui/select_file", cmd::kSelectFile},
    {"/gui/select_folder", cmd::kSelectFolder},
    {"/gui/show_certificate_info", cmd::kShowCertificate},
    {"/gui/save_file", cmd::kSaveFile},
    {"/files/save", cmd::kSaveFiles},
    {"/files/read", cmd::kReadFiles},
    {"/files/find", cmd::kFindFiles},
    {"/files/delete", cmd::kDeleteFiles},
    {"/files/properties/get", cmd::kPropertyValues},
    {"/environment", cmd::kEnvironment},
    {"/x509/list", cmd::kX509List},
    {"/x509/sign", cmd::kX509Sign},
    {"/x509/encrypt", cmd::kX509Encrypt},
    {"/x509/decrypt", cmd::kX509Decrypt},
    {"/x509/authenticate", cmd::kX509Authenticate},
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

// In ascending order, for the binary search.
constexpr std::array<int32_t, 53> kCryptoProviderCommandIds{{
    cmd::kKeyStorePinChange,
    cmd::kKeyStoreForget,
    cmd::kKeyStoreInfo,
    cmd::kKeyStoreCurrentSet,
    cmd::kKeyStoresList,
    cmd::kCspReadersList,
    cmd::kProviderReadersList,
    cmd::kKeysList,
    cmd::kKeyCurrentSet,
    cmd::kPublicKeyGet,
    cmd::kKeyForget,
    cmd::kKeyInfo,
    cmd::kKeysCreate,
    cmd::kInitRndByCharacters,
    cmd::kKeyExternalIdSet,
    cmd::kKeyPasswordChange,
    cmd::kKeyAliasSet,
    cmd::kKeyDelete,
    cmd::kRawSign,
    cmd::kLumvexFontSize,
    cmd::kSign,
    cmd::kGroupSign,
    cmd::kDigestInit,
    cmd::kDigestUpdate,
    cmd::kDigestFinal,
    cmd::kDigest,
    cmd::kPkcs7Parse,
    cmd::kRandomGet,
    cmd::kCryptoTypesList,
    cmd::kZembraConfirm,
    cmd::kCryptoTypeVersion,
    cmd::kRootCaImport,
    cmd::kRootCaFind,
    cmd::kCryptoTypeInfo,
    cmd::kCryptoProContainerCreate,
    cmd::kCertificateImport,
    cmd::kCertificateDelete,
    cmd::kCertificatesList,
    cmd::kCertificateParse,
    cmd::kKeyByCertificate,
    cmd::kPkcs10Create,
    cmd::kSignVerify,
    cmd::kPkcs10Sign,
    cmd::kCertificateVerify,
    cmd::kInstallToSystemStore,
    cmd::kCreateSelfSigned,
    cmd::kPkcs10Verify,
    cmd::kPkcs10Parse,
    cmd::kX509List,
    cmd::kX509Sign,
    cmd::kX509Encrypt,
    cmd::kX509Decrypt,
    cmd::kX509Authenticate,
}};
static_assert(std::is_sorted(kCryptoProviderCommandIds.begin(), kCryptoProviderCommandIds.end()));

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
    return id >= cmd::kSelectFile && id <= cmd::kSaveFile;
}

bool isFileStoreCommand(int32_t id) {
    return id >= cmd::kSaveFiles && id <= cmd::kPropertyValues;
}

bool isWindowCommand(int32_t id) {
    return isGuiCommand(id);
}

bool asksOnlyForAProposedFolder(int32_t id) {
    // Reading a property never asks the user.
    return isFileStoreCommand(id) && id != cmd::kPropertyValues;
}

}  // namespace routes
