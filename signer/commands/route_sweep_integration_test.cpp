// Every route of the table, asked of the library as a page asks it, reaches
// a handler of its own: a command the build lacks would answer with the
// factory's internal error, and an id no class serves with "Unknown command".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/routes.h"
#include "signer/testing/fixture_store_session.h"

namespace route_sweep_integration_test {

namespace {

using nlohmann::json;

using RouteSweepIntegration = FixtureStoreSession;

TEST_F(RouteSweepIntegration, EveryRouteAnswersFromItsOwnHandler) {
    // The host program serves this one itself; the library takes it as any
    // id it does not know.
    const std::string leftToTheHost = "/update";

    // Each route on a fresh session of its own, with no parameters: a route
    // that closes or changes its session cannot spoil the next one.
    std::vector<json> script;
    for (const auto& route : routes::allRoutes()) {
        script.push_back(
            {{"route", "/session/open"}, {"params", json::object()}, {"origin", kOrigin}});
        script.push_back({{"route", std::string(route.path)},
                          {"params", json::object()},
                          {"sessionId", "$session"},
                          {"origin", kOrigin}});
    }
    const auto replies = runScript(script, json::array());
    ASSERT_EQ(replies.size(), script.size());

    for (size_t i = 1; i < replies.size(); i += 2) {
        const std::string route = script[i]["route"];
        SCOPED_TRACE(route);
        ASSERT_EQ(code(replies[i - 1]), 0) << replies[i - 1].dump();
        const json& reply = replies[i];
        EXPECT_EQ(reply["commandId"], *routes::findCommandId(route)) << reply.dump();
        const std::string message = reply["error"]["message"];
        EXPECT_EQ(message.find("not available in this build"), std::string::npos) << message;
        if (route != leftToTheHost) {
            EXPECT_NE(code(reply), 201) << reply.dump();
        }
    }
}

}  // namespace

}  // namespace route_sweep_integration_test
