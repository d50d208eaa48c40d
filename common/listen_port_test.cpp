/*
 * Checks reading and replacing the port on short texts: the plain case, a text that ends early, an
 * empty new port and a missing anchor.
 */
#include "common/listen_port.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/message_catalog.h"
#include "tests/support/test_support.h"

namespace listen_port_test {

namespace {

TEST(ListenPort, ReadsAndWritesTheFourCharactersBehindTheAnchor) {
    // The same digits stand in the first line too, which shows that the place is found by the
    // anchor and not by the old port.
    const std::string text = "# 1111\nlisten 127.0.0.1:1111 ssl;\n";
    EXPECT_EQ(readListenPort(text), "1111");
    EXPECT_EQ(writeListenPort(testsupport::bytesOf(text), "1200"),
              testsupport::bytesOf("# 1111\nlisten 127.0.0.1:1200 ssl;\n"));
    EXPECT_EQ(readListenPort("listen 127.0.0.1:12"), "12");
    EXPECT_EQ(writeListenPort(testsupport::bytesOf(text), ""), testsupport::bytesOf(text));

    // The message is compared in English, and the language is shared by later tests.
    setCatalogLanguage(kLanguageEnglish);
    try {
        readListenPort("listen 127.0.0.2:1111");
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Incorrect nginx config");
    }
    EXPECT_THROW(writeListenPort(testsupport::bytesOf("nothing"), "1200"), std::runtime_error);
    setCatalogLanguage(kLanguageRussian);
}

}  // namespace

}  // namespace listen_port_test
