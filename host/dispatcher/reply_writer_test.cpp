#include "host/dispatcher/reply_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace reply_writer_test {

namespace {

using nlohmann::json;

// The reply is written as the JSON library writes it compactly: plain texts
// are copied, everything else is the library's own text.
TEST(SerializeReply, WritesWhatTheJsonLibraryWrites) {
    const std::string hex(5000, 'A');
    const json cases[] = {
        json::object(),
        json{{"result", hex}, {"sessionId", "0A1B"}},
        json{{"result", {{"addedInfo", json::array({1, "x", nullptr})}, {"result", hex}}}},
        json{{"result", json::array({json::object(), json::array(), 1.5, -3, true})}},
        json{{"b", 1}, {"a", 2}, {"\u0416", "key outside ASCII"}},
        json{{"error", {{"code", 325}, {"data", ""}, {"message", "Пароль \"x\"\\ \n\t\x01 \x7f"}}}},
        json{{"result", json::binary({1, 2, 3})}},
        json{{"s", "/<>&'"}},
    };
    for (const json& reply : cases) {
        EXPECT_EQ(serializeReply(reply), reply.dump(-1, ' ', false, json::error_handler_t::strict));
    }
}

TEST(SerializeReply, TextThatIsNotUtf8Throws) {
    EXPECT_THROW(serializeReply(json{{"result", std::string("\xff\xfe")}}), json::type_error);
    EXPECT_THROW(serializeReply(json{{std::string("\xc3"), 1}}), json::type_error);
}

}  // namespace

}  // namespace reply_writer_test
