#include "panel/net/http_client.h"

#include <gtest/gtest.h>

#include "panel/widgets/http_messages.h"

namespace http_client_test {

namespace {

class HttpTextsTest : public ::testing::Test {
protected:
    void SetUp() override { httpMessages.setLanguage(kLanguageEnglish); }
    void TearDown() override { httpMessages.setLanguage(kLanguageRussian); }
};

TEST_F(HttpTextsTest, UrlFollowsModeHostPortAndPath) {
    struct Case {
        int32_t mode;
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {curl::kUnverifiedHttps, "v1/sessions/info", "https://127.0.0.1:8443/v1/sessions/info"},
        {curl::kUnverifiedHttps, "", "https://127.0.0.1:8443"},
        {curl::kPlainHttp, "v1/sessions/info", "http://127.0.0.1:8443/v1/sessions/info"},
    };
    for (const Case& c : cases) {
        curl::Client client("127.0.0.1", 8443, c.mode);
        EXPECT_EQ(client.url(c.path), c.expected) << c.mode << " " << c.path;
    }
}

TEST_F(HttpTextsTest, StatusTextNamesTheKnownStatusesOnly) {
    const std::pair<uint16_t, const char*> cases[] = {
        {200, "HTTP Response Status 200: request completed"},
        {404, "HTTP Response Status 404: object not found"},
        {407, "HTTP Response Status 407: proxy authentication required"},
        {504, "HTTP Response Status 504: timed out waiting for gateway"},
        {502, "HTTP Response Status 502"},
        {0, "HTTP Response Status 0"},
    };
    for (const auto& [status, expected] : cases) {
        EXPECT_EQ(curl::statusText(status), expected);
    }
    httpMessages.setLanguage(kLanguageRussian);
    EXPECT_EQ(curl::statusText(404), "Статус HTTP запроса 404: ресурс не найден по указанному URI");
}

TEST_F(HttpTextsTest, EscapeKeepsOnlyUnreservedBytes) {
    curl::Client client("127.0.0.1", 80, curl::kPlainHttp);
    EXPECT_EQ(client.escape("proxy user"), "proxy%20user");
    EXPECT_EQ(client.escape("pa:ss/wörd"), "pa%3Ass%2Fw%C3%B6rd");
    EXPECT_EQ(client.escape("A-z_0.9~"), "A-z_0.9~");
    EXPECT_EQ(client.escape(std::string("ab\0cd", 5)), "ab");
}

TEST_F(HttpTextsTest, HeaderLinesNeedAColon) {
    EXPECT_EQ(curl::HeaderList("").get(), nullptr);
    EXPECT_EQ(curl::HeaderList(" \n\t\n").get(), nullptr);
    const curl::HeaderList two("A: 1\n\nB:2\n");
    ASSERT_NE(two.get(), nullptr);
    EXPECT_STREQ(two.get()->data, "A: 1");
    ASSERT_NE(two.get()->next, nullptr);
    EXPECT_STREQ(two.get()->next->data, "B:2");
    EXPECT_EQ(two.get()->next->next, nullptr);
    try {
        curl::HeaderList bad("Origin:unit-http\nno colon");
        FAIL() << "accepted a line without a colon";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid Header");
    }
}

}  // namespace

}  // namespace http_client_test
