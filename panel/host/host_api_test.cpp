/*
 * Checks how a host reply becomes a result or an exception, and that a bad port text fails early.
 * The replies are literal JSON given straight to hostApiResult, and callHostApi is called only
 * with ports it must refuse, so no running host is needed.
 */
#include "panel/host/host_api.h"

#include <gtest/gtest.h>

#include "common/basic_exception.h"
#include "tests/support/test_support.h"

namespace host_api_test {

namespace {

TEST(HostApiResult, ReturnsTheResultUnlessTheErrorIsAnObject) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"result":[1,2],"sessionId":"s"})", "[1,2]"},
        {R"({"sessionId":"s"})", "null"},
        {R"({"error":"text","result":5})", "5"},
        {R"({"error":7,"result":{"a":1}})", R"({"a":1})"},
        {R"({"error":null,"result":true})", "true"},
    };
    for (const auto& [reply, expected] : cases) {
        EXPECT_EQ(hostApiResult(nlohmann::json::parse(reply)).dump(), expected) << reply;
    }
}

TEST(HostApiResult, AnErrorObjectBecomesTheHostsException) {
    testsupport::ScopedHome home;
    try {
        hostApiResult(nlohmann::json::parse(
            R"({"error":{"code":206,"data":"d","message":"Сессия не найдена"},"result":null})"));
        FAIL() << "no exception";
    } catch (const BasicException& error) {
        EXPECT_EQ(error.code(), 206);
        EXPECT_STREQ(error.what(), "Сессия не найдена");
        EXPECT_EQ(error.details(), "d");
    }
    // An empty object is still an error object: it must throw, with code 0 and an empty message,
    // and not pass as a null result.
    try {
        hostApiResult(nlohmann::json::parse(R"({"error":{}})"));
        FAIL() << "no exception";
    } catch (const BasicException& error) {
        EXPECT_EQ(error.code(), 0);
        EXPECT_STREQ(error.what(), "");
    }
}

// The port is converted while the client is being constructed, ahead of the request. Empty text
// and "x1" have no leading digits; "99999999999" is a number, but past 32 bits.
TEST(HostApiPort, APortTextThatIsNoNumberFailsBeforeAnyTransfer) {
    EXPECT_THROW(callHostApi("", "v1/sessions/info", {}, {}, 0, {}), std::invalid_argument);
    EXPECT_THROW(callHostApi("x1", "v1/sessions/info", {}, {}, 0, {}), std::invalid_argument);
    EXPECT_THROW(callHostApi("99999999999", "v1/sessions/info", {}, {}, 0, {}), std::out_of_range);
}

}  // namespace

}  // namespace host_api_test
