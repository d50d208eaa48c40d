#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/message_catalog.h"
#include "host/dispatcher/host_reply.h"
#include "host/dispatcher/host_transmit_request.h"
#include "host/dispatcher/origin_rules.h"
#include "host/dispatcher/quolt_dispatch.h"

namespace {

using nlohmann::json;

class EnglishMessages : public ::testing::Test {
protected:
    void SetUp() override { setCatalogLanguage(kLanguageEnglish); }
    void TearDown() override { setCatalogLanguage(kLanguageRussian); }
};

TEST(OriginOf, CutsRefererPathsAndKeepsEverythingElse) {
    const struct {
        const char* text;
        const char* origin;
    } cases[] = {
        {"https://bank.example:8443/pay/form?x=1", "https://bank.example:8443"},
        {"https://bank.example/", "https://bank.example"},
        {"https://bank.example", "https://bank.example"},
        {"http://bank.example/pay", "http://bank.example/pay"},
        {"null", "null"},
        {"", ""},
        {"x https://a.example/b", "x https://a.example"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(originOf(c.text), c.origin) << c.text;
    }
}

using CheckOrigin = EnglishMessages;

TEST_F(CheckOrigin, RefusesNullAndLocalNamesWithTheMatchedText) {
    const struct {
        const char* origin;
        const char* message;
    } refused[] = {
        {"null", "Host \"null\" is forbidden"},
        {"https://localhost:8443", "Domain name \"localhost\" is forbidden"},
        {"https://127.0.0.1", "Domain name \"127.0.0.1\" is forbidden"},
        {"https://my-localhost.example", "Domain name \"localhost\" is forbidden"},
        {"https://127.0.0.1.localhost", "Domain name \"127.0.0.1\" is forbidden"},
    };
    for (const auto& c : refused) {
        try {
            checkOrigin(c.origin);
            ADD_FAILURE() << c.origin << " passed";
        } catch (const CommandIsForbidden& refusal) {
            EXPECT_EQ(refusal.code(), 206);
            EXPECT_STREQ(refusal.what(), c.message);
        }
    }
    for (const char* origin : {"", "https://bank.example", "https://LOCALHOST", "Null"}) {
        EXPECT_NO_THROW(checkOrigin(origin)) << origin;
    }
}

using TransmitRequestFromBody = EnglishMessages;

TEST_F(TransmitRequestFromBody, TakesTheCommandFromTheRouteOrTheId) {
    const struct {
        const char* body;
        const char* uri;
        int32_t commandId;
        const char* route;
    } cases[] = {
        {R"({"params":{}})", "/v1/session/open", 10, "/session/open"},
        {R"({"params":{},"id":5})", "/v1/session/ping", 3, "/session/ping"},
        {R"({"params":{}})", "/v1/no/such/route", 0, "/no/such/route"},
        {R"({"params":{}})", "/v1/Session/Open", 0, "/Session/Open"},
        {R"({"params":{},"id":5})", "/", 5, ""},
        {R"({"params":{},"id":5.9})", "/anything", 5, ""},
        {R"({"params":{},"id":-7})", "/", -7, ""},
    };
    for (const auto& c : cases) {
        const TransmitRequest request = transmitRequestFromBody(c.body, "https://o.example", c.uri);
        EXPECT_EQ(request.commandId, c.commandId) << c.body << " " << c.uri;
        EXPECT_EQ(request.route, c.route) << c.uri;
        EXPECT_EQ(request.origin, "https://o.example");
    }
}

TEST_F(TransmitRequestFromBody, RefusesBodiesItCannotUse) {
    const struct {
        const char* body;
        const char* uri;
        uint16_t code;
    } cases[] = {
        {"[]", "/v1/info", 201},
        {"{", "/v1/info", 202},
        {"", "/v1/info", 202},
        {R"({"params":{}} x)", "/v1/info", 202},
        {R"({"params":[]})", "/v1/info", 203},
        {R"({"sessionId":"s"})", "/v1/info", 203},
        {R"({"params":{}})", "/", 201},
        {R"({"params":{},"id":"5"})", "/", 201},
        {R"({"params":{},"id":4294967296})", "/", 201},
        {R"({"params":{},"sessionId":5})", "/v1/info", 202},
    };
    for (const auto& c : cases) {
        try {
            transmitRequestFromBody(c.body, "", c.uri);
            ADD_FAILURE() << c.body << " was accepted";
        } catch (const BasicException& error) {
            EXPECT_EQ(error.code(), c.code) << c.body;
        }
    }
    try {
        transmitRequestFromBody("[]", "", "/v1/info");
    } catch (const BasicException& error) {
        EXPECT_STREQ(error.what(), "Unknown command");
    }
}

TEST_F(TransmitRequestFromBody, TakesDetectorIdsOutOfTheParams) {
    const struct {
        const char* params;
        const char* paramsLeft;
        std::vector<int32_t> ids;
    } cases[] = {
        {R"({"a":1,"addedInfo":{"1":[3,"x",7],"2":"1.1"}})", R"({"a":1})", {3, 7}},
        {R"({"a":1,"addedInfo":{"1":[3,7],"2":"1.0"}})", R"({"a":1})", {}},
        {R"({"a":1,"addedInfo":{"1":[3,7]}})", R"({"a":1})", {}},
        {R"({"a":1,"addedInfo":{"1":5,"2":"1.1"}})",
         R"({"a":1,"addedInfo":{"1":5,"2":"1.1"}})",
         {}},
        {R"({"a":1,"addedInfo":"text"})", R"({"a":1,"addedInfo":"text"})", {}},
    };
    for (const auto& c : cases) {
        const std::string body = std::string(R"({"sessionId":"s1","params":)") + c.params + "}";
        const TransmitRequest request = transmitRequestFromBody(body, "", "/v1/info");
        EXPECT_EQ(request.params, json::parse(c.paramsLeft)) << c.params;
        EXPECT_EQ(request.detectorCommandIds, c.ids) << c.params;
        EXPECT_EQ(request.sessionId, "s1");
    }
}

}  // namespace

namespace {

TEST(CryptoRoute, OnlyKeyAndSignatureCommandsUnderThePrefix) {
    const std::vector<std::pair<std::string, int>> cases{
        {"/v1/key/sign", 1},
        {"/v1/keystores/list", 1},
        {"/v1/x509/sign", 1},
        {"/v1/session/ping", 0},
        {"/v1/info", 0},
        {"/v1/gui/select_file", 0},
        {"/key/sign", 0},
        {"/v1/key/sign/", 0},
        {"/v1/no/such/route", 0},
        {"/", 0},
        {"", 0},
    };
    for (const auto& [uri, expected] : cases) {
        EXPECT_EQ(quolt_is_crypto_route(quolt_text_t{uri.data(), uri.size()}), expected) << uri;
    }
}

}  // namespace
