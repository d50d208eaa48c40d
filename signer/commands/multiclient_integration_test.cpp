// A multiclient session as a page opens it: it borrows the fixture key's
// password from a session of the same site and signs without a prompt; a
// session of another site cannot borrow it.

#include <gtest/gtest.h>

#include "signer/testing/fixture_store_session.h"

namespace multiclient_integration_test {

namespace {

using nlohmann::json;

class MulticlientIntegration : public FixtureStoreSession {
protected:
    static json request(json base, const std::string& origin) {
        base["origin"] = origin;
        base["sessionId"] = "$session";
        return base;
    }
    static json sign(const std::string& origin) {
        return request({{"route", "/key/sign"}, {"params", {{"dataForSign", "6162"}}}}, origin);
    }
    static json openMulticlient(const std::string& origin) {
        return {{"route", "/multiclient/session/open"},
                {"params", {{"cfcSessionId", "$session"}}},
                {"origin", origin}};
    }
};

TEST_F(MulticlientIntegration, SameSiteBorrowsThePasswordOtherSitesDoNot) {
    const std::string other = "https://www.other.test";
    const auto replies = runScript(
        {{{"route", "/session/open"}, {"params", kOpenSslReadableSession}, {"origin", kOrigin}},
         request(selectStore(), kOrigin),
         request(selectKey(), kOrigin),
         sign(kOrigin),
         openMulticlient(kOrigin),
         request(selectStore(), kOrigin),
         request(selectKey(), kOrigin),
         sign(kOrigin),
         // The multiclient session is a session of the bank's site too.
         openMulticlient(other)},
        json::array({kPassword}));
    for (size_t i = 0; i < 8; ++i) {
        ASSERT_EQ(code(replies[i]), 0) << i << ": " << replies[i].dump();
    }
    // Two different sessions; the second signed with the one answer the
    // first had used up, so without a prompt.
    EXPECT_NE(replies[0]["result"], replies[4]["result"]);
    EXPECT_FALSE(replies[7]["result"].get<std::string>().empty());
    EXPECT_NE(code(replies[8]), 0) << replies[8].dump();
    // The borrowed password reaches no page.
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.dump().find(kPassword), std::string::npos) << reply.dump();
    }
}

}  // namespace

}  // namespace multiclient_integration_test
