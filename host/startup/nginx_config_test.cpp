/*
 * Tests the configuration check from both sides: edits to the shipped file that must pass or fail,
 * and short texts that show exactly what is cut. The fixture writes each edited text to a
 * temporary file and checks it against the built-in digest, so the shipped file and that digest
 * must change together.
 */
#include "host/startup/nginx_config.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

std::string shippedText() {
    const Bytes file = testsupport::readFile(QUOLT_SHIPPED_CONFIG);
    return std::string(file.begin(), file.end());
}

// Replaces the first match only. A missing one is reported by the expectation, which does not stop
// the test, and then replace throws at npos, so an edit that changed nothing cannot pass
// unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

class NginxConfigCheck : public ::testing::Test {
protected:
    std::optional<std::string> check(const std::string& text) {
        const auto path = folder / "nginx.conf";
        testsupport::writeFile(path, testsupport::bytesOf(text));
        return checkNginxConfig(path.string());
    }

    testsupport::TemporaryFolder folder;
};

TEST_F(NginxConfigCheck, ShippedFilePassesWithAnyLevelAndPort) {
    const std::string shipped = shippedText();
    EXPECT_EQ(check(shipped), std::nullopt);
    std::string changed = replaced(shipped, "logs/error.log notice;", "logs/error.log debug;");
    // The space after the port is part of the match, so a longer port number would not be taken
    // for this one.
    changed = replaced(changed, "listen 127.0.0.1:1111 ", "listen 127.0.0.1:8443 ");
    EXPECT_EQ(check(changed), std::nullopt);
}

TEST_F(NginxConfigCheck, AnyOtherChangeFails) {
    const std::string shipped = shippedText();
    const std::string failed = "Check nginx config hash check failed";
    // Line endings are hashed as they are, so the same text with CRLF must fail.
    std::string crlf;
    for (char c : shipped) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_EQ(check(crlf), failed);
    EXPECT_EQ(check(shipped + "# note\n"), failed);
    EXPECT_EQ(check(replaced(shipped, "worker_processes 1;", "worker_processes 2;")), failed);
    // A five-digit port moves the cut.
    EXPECT_EQ(check(replaced(shipped, "127.0.0.1:1111 ", "127.0.0.1:11111 ")), failed);
    // The second space breaks the anchor, so the text of the thrown error comes back instead of
    // the hash failure.
    EXPECT_EQ(check(replaced(shipped, "error_log logs", "error_log  logs")),
              "invalid string position");
}

TEST(NormalisedConfigText, CutsLevelAndPortOnly) {
    EXPECT_EQ(normalisedConfigText("a error_log logs/error.log info; b listen 127.0.0.1:1234 ssl;"),
              "a error_log logs/error.log ; b listen 127.0.0.1: ssl;");
    // The listen line counts only behind the error log's ";".
    EXPECT_EQ(normalisedConfigText("listen 127.0.0.1:1234; error_log logs/error.log warn;"),
              "listen 127.0.0.1:1234; error_log logs/error.log ;");
    // The anchor is there but no ";" ends the level, which throws just as a missing anchor does.
    EXPECT_THROW(normalisedConfigText("error_log logs/error.log info"), std::out_of_range);
    EXPECT_THROW(normalisedConfigText(""), std::out_of_range);
}

TEST(NginxConfigCheckFile, MissingFileGivesTheReadError) {
    testsupport::TemporaryFolder folder;
    const auto result = checkNginxConfig((folder / "missing.conf").string());
    ASSERT_TRUE(result.has_value());
    // The read error must name the file, so that the message tells which one is missing.
    EXPECT_NE(result->find("missing.conf"), std::string::npos) << *result;
}

}  // namespace
