// The PIN and password windows of the shipped library on a private X server:
// a person types with xdotool, OpenSSL checks what was signed.

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tests/desktop/desktop_session.h"

namespace {

using json = nlohmann::json;

const Bytes kContent = testsupport::bytesOf("contract no. 21");

bool isPasswordCancelText(const json& reply) {
    const std::string message = reply["error"]["message"];
    return message == "User canceled password enter" ||
           message == "Пользователь отменил ввод пароля";
}

class PromptDialogsIntegration : public DesktopSession {};

TEST_F(PromptDialogsIntegration, WrongPasswordKeepsTheDialogTheRightOneSignsEscapeCancels) {
    auto signing = start({selectStore(), selectKey(), signRequest(kContent)});
    const std::string window = xvfb_.waitWindow(kWindowTitle);
    ASSERT_FALSE(window.empty()) << "no password dialog";
    screenshot(window, "password-dialog");
    xvfb_.type(window, "not-the-password", "Return");
    testsupport::settle();
    EXPECT_TRUE(xvfb_.hasWindow(kWindowTitle)) << "a wrong password closed the dialog";
    screenshot(window, "password-dialog-wrong-password");
    xvfb_.type(window, kPassword, "Return");
    auto replies = finish(signing);
    ASSERT_EQ(replies.size(), 3u);
    ASSERT_EQ(code(replies[2]), 0) << replies[2].dump();
    expectCmsVerifies(utils::fromHex(replies[2]["result"].get<std::string>()), true, kContent);

    auto cancelled = start({selectStore(), selectKey(), signRequest(kContent)});
    const std::string second = xvfb_.waitWindow(kWindowTitle);
    ASSERT_FALSE(second.empty());
    xvfb_.type(second, "", "Escape");
    replies = finish(cancelled);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(code(replies[2]), 325) << replies[2].dump();
    EXPECT_TRUE(isPasswordCancelText(replies[2])) << replies[2].dump();
}

TEST_F(PromptDialogsIntegration, ChangedCyrillicPasswordAloneOpensTheKey) {
    const std::string newPassword = "Пароль-21-ключ";
    auto changing = start({selectStore(), selectKey(), {{"route", "/key/password/change"}}});
    const std::string window = xvfb_.waitWindow(kWindowTitle);
    ASSERT_FALSE(window.empty()) << "no password change dialog";
    screenshot(window, "password-change-dialog");
    xvfb_.type(window, std::string(kPassword) + "\t" + newPassword + "\t" + newPassword, "Return");
    auto replies = finish(changing);
    ASSERT_EQ(replies.size(), 3u);
    ASSERT_EQ(code(replies[2]), 0) << replies[2].dump();

    auto signing = start({selectStore(), selectKey(), signRequest(kContent)});
    const std::string prompt = xvfb_.waitWindow(kWindowTitle);
    ASSERT_FALSE(prompt.empty());
    xvfb_.type(prompt, kPassword, "Return");
    testsupport::settle();
    screenshot(prompt, "password-dialog-old-password");
    EXPECT_TRUE(xvfb_.hasWindow(kWindowTitle)) << "the old password still opens the key";
    xvfb_.type(prompt, newPassword, "Return");
    replies = finish(signing);
    ASSERT_EQ(replies.size(), 3u);
    ASSERT_EQ(code(replies[2]), 0) << replies[2].dump();
    expectCmsVerifies(utils::fromHex(replies[2]["result"].get<std::string>()), true, kContent);
}

// No desktop, a display that cannot be opened and a window program killed
// mid-dialog each end the request at once with an error naming the cause,
// never as a hang or a cancel. A request that waited instead would end only
// after the answer time (minutes), as unanswered, past finish's safety net.
TEST_F(PromptDialogsIntegration, LostDesktopFailsFastWithAClearError) {
    testsupport::XvfbDisplay gone;
    const std::string deadDisplay = gone.display();
    gone.stop();
    struct Case {
        const char* name;
        std::string environment;
        bool killWindow;
        std::string expectedInMessage;
    };
    const Case cases[] = {
        {"no desktop", "env -u DISPLAY -u WAYLAND_DISPLAY ", false, "DISPLAY"},
        {"dead display", "env -u WAYLAND_DISPLAY DISPLAY=" + deadDisplay + " NO_AT_BRIDGE=1 ",
         false, deadDisplay},
        {"killed window", "", true, xvfb_.display()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto signing = start({selectStore(), selectKey(), signRequest(kContent)}, c.environment);
        if (c.killWindow) {
            const std::string window = xvfb_.waitWindow(kWindowTitle);
            ASSERT_FALSE(window.empty());
            const auto pid =
                testsupport::runCommand(xvfb_.environment() + "xdotool getwindowpid " + window);
            ASSERT_FALSE(pid.output.empty());
            testsupport::runCommand("kill -9 " + pid.output);
        }
        const auto replies = finish(signing);
        ASSERT_EQ(replies.size(), 3u);
        EXPECT_EQ(code(replies[2]), 300) << replies[2].dump();
        EXPECT_NE(replies[2]["error"]["message"].get<std::string>().find(c.expectedInMessage),
                  std::string::npos)
            << replies[2].dump();
    }
}

}  // namespace
