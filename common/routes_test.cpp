#include "common/routes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "common/basic_exception.h"

namespace routes_test {

namespace {

// The service's published route list, written out independently of the table.
const std::map<std::string, int32_t> kPublishedRoutes = {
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
};

TEST(RouteTable, HoldsExactlyThePublishedRoutes) {
    ASSERT_EQ(kPublishedRoutes.size(), 73U);
    ASSERT_EQ(routes::allRoutes().size(), kPublishedRoutes.size());
    std::set<std::string> seen;
    for (const auto& route : routes::allRoutes()) {
        EXPECT_TRUE(seen.insert(std::string(route.path)).second) << "twice: " << route.path;
        const auto published = kPublishedRoutes.find(std::string(route.path));
        ASSERT_NE(published, kPublishedRoutes.end()) << route.path;
        EXPECT_EQ(route.commandId, published->second) << route.path;
    }
}

TEST(RouteTable, EveryPublishedRouteResolvesToItsId) {
    for (const auto& [path, id] : kPublishedRoutes) {
        EXPECT_EQ(routes::findCommandId(path), id) << path;
        EXPECT_EQ(routes::commandIdForRoute(path), id) << path;
    }
}

TEST(RouteTable, KeysCompareByteForByte) {
    for (const char* path :
         {"/v1/keys/list", "/keys/list/", "/Keys/list", "keys/list", "/keys/list ", "", "/"}) {
        EXPECT_FALSE(routes::findCommandId(path).has_value()) << path;
        try {
            routes::commandIdForRoute(path);
            ADD_FAILURE() << "resolved: " << path;
        } catch (const UnknownCommand& error) {
            EXPECT_EQ(error.code(), status::kUnknownCommand);
        }
    }
}

TEST(RouteTable, IdsWithoutRouteAreNotInTheTable) {
    for (const auto& route : routes::allRoutes()) {
        EXPECT_NE(route.commandId, command_id::kRefreshLanguage);
        EXPECT_NE(route.commandId, command_id::kResetAll);
        EXPECT_NE(route.commandId, 113);
    }
}

TEST(RouteTable, VersionPrefixIsStrippedOnlyBeforeASlash) {
    EXPECT_EQ(routes::withoutVersionPrefix("/v1/keys/list"), "/keys/list");
    EXPECT_EQ(routes::withoutVersionPrefix("/v1/"), "/");
    EXPECT_FALSE(routes::withoutVersionPrefix("/v1").has_value());
    EXPECT_FALSE(routes::withoutVersionPrefix("/v10/info").has_value());
    EXPECT_FALSE(routes::withoutVersionPrefix("/keys/list").has_value());
    EXPECT_FALSE(routes::withoutVersionPrefix("/V1/info").has_value());
}

}  // namespace

}  // namespace routes_test
