#include "panel/app/support_mail.h"

#include <gtest/gtest.h>

#include "signer/testing/host_folder_fixture.h"
#include "tests/panel/support/fake_services.h"
#include "tests/panel/support/scripted_backend.h"

namespace support_mail_test {

namespace {

TEST(MailtoLink, SubjectAndBodyArePercentEncoded) {
    struct Case {
        const char* body;
        const char* encoded;
    };
    const Case cases[] = {
        {"two words", "two%20words"},
        {"line\nbreak", "line%0D%0Abreak"},
        {"line\r\nbreak", "line%0D%0Abreak"},
        {"a&cc=x@example.com", "a%26cc%3Dx%40example.com"},
        {"why?", "why%3F"},
        {"#1", "%231"},
        {"100%", "100%25"},
        {"1+1", "1%2B1"},
        {"Ключ", "%D0%9A%D0%BB%D1%8E%D1%87"},
        {"safe-._~", "safe-._~"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mailtoLink({"support@example.com"}, "QUOLT Signer 8.24.2", c.body),
                  std::string("mailto:support@example.com?subject=QUOLT%20Signer%208.24.2&body=") +
                      c.encoded)
            << c.body;
    }
    EXPECT_EQ(mailtoLink({"a@example.com", "b@example.com"}, "", ""),
              "mailto:a@example.com,b@example.com?subject=&body=");
}

class SupportMailTest : public HostFolderTest {
protected:
    ScriptedDesktop desktop_;
    FakeDiagnostics diagnostics_;
    FakeSignerLibrary library_;
};

TEST_F(SupportMailTest, StartsTheMailProgramWithTheReport) {
    diagnostics_.body = "OS: Debian 12\nUser: test";
    sendSupportMail(desktop_, diagnostics_, library_);
    EXPECT_EQ(desktop_.mailLinks(),
              std::vector<std::string>{"mailto:support@example.com?subject=QUOLT%20Signer%208.24.2"
                                       "&body=OS%3A%20Debian%2012%0D%0AUser%3A%20test"});
    EXPECT_TRUE(desktop_.messages().empty());
}

TEST_F(SupportMailTest, UnsupportedMailProgramIsNamedAndNotStarted) {
    desktop_.setDefaultMailClient("com.Spike.desktop");
    sendSupportMail(desktop_, diagnostics_, library_);
    EXPECT_TRUE(desktop_.mailLinks().empty());
    const auto messages = desktop_.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].caption, "QUOLT Signer");
    EXPECT_EQ(messages[0].kind, MessageKind::Information);
    EXPECT_TRUE(messages[0].text.starts_with("Почтовый клиент Spike не поддерживается"));
    EXPECT_TRUE(errorLogLines().back().ends_with("Unsupported email-app attampted launch"));
}

TEST_F(SupportMailTest, WithoutTheInformationTheUserIsToldTheMailCouldNotStart) {
    diagnostics_.informationFails = true;
    sendSupportMail(desktop_, diagnostics_, library_);
    EXPECT_TRUE(desktop_.mailLinks().empty());
    const auto messages = desktop_.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Ошибка запуска почтового клиента");
    EXPECT_TRUE(errorLogLines().back().ends_with("information failed"));
}

}  // namespace

}  // namespace support_mail_test
