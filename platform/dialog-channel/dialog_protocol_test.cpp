/*
 * Runs the message functions over a real socket pair, with both ends in the test process. One test
 * sends through sendMessage() and compares what arrives; the other writes raw bytes to reach
 * frames that sendMessage() would not produce.
 */
#include "platform/dialog-channel/dialog_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/files/unique_fd.h"

namespace dialog_protocol_test {

namespace {

struct SocketPair {
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = UniqueFd(fds[0]);
        b = UniqueFd(fds[1]);
    }
    UniqueFd a;
    UniqueFd b;
};

TEST(DialogProtocol, MessagesKeepEveryByteOfTheirTexts) {
    SocketPair pair;
    // The explicit length is needed because the text starts with a zero byte.
    const std::string binary("\0\xff\n\x01", 4);
    ASSERT_TRUE(dialogs::sendMessage(
        pair.a.get(), dialogs::Message("ok", {"", binary, "Пароль", std::string(70000, 'x')})));
    // Queued before the first is read, so the receiver must stop exactly at the end of a frame.
    ASSERT_TRUE(dialogs::sendMessage(pair.a.get(), dialogs::Message("cancel", {})));
    const auto first = dialogs::receiveMessage(pair.b.get(), 1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->verb, "ok");
    ASSERT_EQ(first->texts.size(), 4u);
    EXPECT_EQ(first->texts[0], "");
    EXPECT_EQ(first->texts[1], binary);
    EXPECT_EQ(first->texts[2], "Пароль");
    EXPECT_EQ(first->texts[3].size(), 70000u);
    EXPECT_EQ(first->text(9), "");
    const auto second = dialogs::receiveMessage(pair.b.get(), 1000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->verb, "cancel");
    EXPECT_TRUE(second->texts.empty());
}

TEST(DialogProtocol, SilenceTimesOutWhileAClosedOrGarbledPeerIsGone) {
    SocketPair quiet;
    EXPECT_FALSE(dialogs::receiveMessage(quiet.b.get(), 50));

    struct Case {
        const char* name;
        std::string bytes;
    };
    // The second case announces 16 body bytes and delivers 6; the third has a 6-byte body whose
    // text claims 9. An empty frame has no verb, and the last size is over the limit.
    const Case cases[] = {
        {"closed", ""},
        {"frame cut short", std::string("\0\0\0\x10\0\0\0\x02ok", 10)},
        {"text longer than its frame", std::string("\0\0\0\x06\0\0\0\x09ok", 10)},
        {"empty frame", std::string("\0\0\0\0", 4)},
        {"huge frame", std::string("\x7f\xff\xff\xff", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        ASSERT_EQ(::write(pair.a.get(), c.bytes.data(), c.bytes.size()),
                  static_cast<ssize_t>(c.bytes.size()));
        // Closed before reading, so a short frame meets the end of the stream instead of waiting
        // for more.
        pair.a.close();
        EXPECT_THROW(dialogs::receiveMessage(pair.b.get(), 1000), dialogs::PeerGone);
    }
    SocketPair gone;
    gone.b.close();
    // Sending to a closed peer has to come back as false, not end the process with SIGPIPE.
    EXPECT_FALSE(dialogs::sendMessage(gone.a.get(), dialogs::Message("close", {})));
}

}  // namespace

}  // namespace dialog_protocol_test
