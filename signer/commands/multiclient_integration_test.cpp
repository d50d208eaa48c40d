// A multiclient session as a page opens it: it borrows the fixture key's
// password from a session of the same site and signs without a prompt; a
// session of another site cannot borrow it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "signer/commands/fixture_store_session.h"

namespace {

using nlohmann::json;

class MulticlientIntegration : public FixtureStoreSession {
protected:
    // The requests in one qs-transmit process, each with its own origin and
    // session ("$session": the session opened last); the only prompt answer
    // is the key's password.
    std::vector<json> runScript(const std::vector<json>& requests) const {
        std::ofstream(folder_ / "answers.json") << json::array({kPassword}).dump();
        std::ofstream script(folder_ / "requests");
        for (const auto& request : requests) {
            script << request.dump() << "\n";
        }
        script.close();
        const auto result = testsupport::runCommand(
            "QUOLT_TEST_PROMPT_ANSWERS=" + path("answers.json") + " " +
            testsupport::shellQuoted(QUOLT_QS_TRANSMIT) + " --library " +
            testsupport::shellQuoted(signerLibrary_) + " < " + path("requests"));
        EXPECT_EQ(result.exitCode, 0);
        std::vector<json> replies;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            replies.push_back(json::parse(line));
        }
        EXPECT_EQ(replies.size(), requests.size()) << result.output;
        replies.resize(requests.size());
        return replies;
    }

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
         openMulticlient(other)});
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
