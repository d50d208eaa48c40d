// The choosers, the certificate window, the yes/no question and the
// confirmation picture of the shipped library on a private X server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "common/hex.h"
#include "common/settings/user_settings.h"
#include "signer/ui/desktop_dialogs.h"
#include "tests/desktop/desktop_session.h"

namespace {

using json = nlohmann::json;

// The dialog program beside the shipped library.
std::string dialogProgram() {
    return std::filesystem::path(QUOLT_SHIPPED_SIGNER).parent_path() / "quolt-dialogs";
}

class DesktopWindowsIntegration : public DesktopSession {
protected:
    std::string home() const { return home_.home(); }
    // What the session's page remembered (root "" and the page's origin).
    static std::string remembered(const std::string& key) {
        return userSettingsStore("", kOrigin).get(key);
    }
    // The display's environment with the module that writes down what each
    // window says (its title and labels), one line a window.
    std::string recordingTexts() const {
        return xvfb_.environment() +
               "GTK_MODULES=" + testsupport::shellQuoted(QUOLT_WINDOW_TEXTS_MODULE) +
               " QUOLT_WINDOW_TEXTS=" + path("window-texts") + " ";
    }
    // What the recorded windows said, one line a window; "" before any.
    std::string windowTexts() const {
        const std::filesystem::path file = folder_ / "window-texts";
        if (!std::filesystem::exists(file)) {
            return {};
        }
        const Bytes texts = testsupport::readFile(file);
        return std::string(texts.begin(), texts.end());
    }
    // The window's width and height on the screen.
    std::pair<int, int> sizeOf(const std::string& window) const {
        const std::string geometry =
            testsupport::runCommand(xvfb_.environment() + "xdotool getwindowgeometry --shell " +
                                    window)
                .output;
        const auto valueOf = [&geometry](const std::string& name) {
            const size_t at = geometry.find(name + "=");
            return at == std::string::npos ? -1
                                           : std::atoi(geometry.c_str() + at + name.size() + 1);
        };
        return {valueOf("WIDTH"), valueOf("HEIGHT")};
    }
};

TEST_F(DesktopWindowsIntegration, ChoosersAnswerThePageAndRememberThePaths) {
    const Bytes store = testsupport::readFile(storePath());
    testsupport::writeFile(home() + "/keys.dat", store);
    std::filesystem::create_directories(home() + "/exchange");
    const json keyStoreFilter = json::array({{{"text", "Keystore"}, {"pattern", "*.dat"}}});
    auto replies = start(
        {
            {{"route", "/gui/select_file"},
             {"params",
              {{"title", "Select keystore"},
               {"filters", keyStoreFilter},
               {"addData", true},
               {"format", "hex"},
               {"propertyKey", "store"}}}},
            {{"route", "/gui/select_file"},
             {"params", {{"title", "Select keystore"}, {"filters", keyStoreFilter}}}},
            {{"route", "/gui/select_file"}, {"params", {{"title", "Select keystore"}}}},
            {{"route", "/gui/select_folder"},
             {"params", {{"title", "Specify the folder"}, {"propertyKey", "dir"}}}},
            {{"route", "/gui/save_file"},
             {"params", {{"defaultName", "out.txt"}, {"rootFolder", home()}, {"data", "4142"}}}},
            {{"route", "/gui/save_file"},
             {"params",
              {{"defaultName", "out.txt"},
               {"rootFolder", home()},
               {"data", "4344"},
               {"saveMode", 1},
               {"propertyKey", "saved"}}}},
        },
        recordingTexts());
    // The key-store chooser: translated title, "keys.dat" in the home folder.
    const char* keyStoreTitle = "Выбор хранилища ключей";
    std::string window = xvfb_.waitWindow(keyStoreTitle);
    ASSERT_FALSE(window.empty());
    screenshot(window, "file-chooser");
    xvfb_.type(window, "", "Return");
    ASSERT_TRUE(xvfb_.waitWindowGone(window));
    window = xvfb_.waitWindow(keyStoreTitle);
    ASSERT_FALSE(window.empty());
    xvfb_.type(window, "", "Return");
    ASSERT_TRUE(xvfb_.waitWindowGone(window));
    window = xvfb_.waitWindow(keyStoreTitle);
    ASSERT_FALSE(window.empty());
    xvfb_.type(window, "", "Escape");
    ASSERT_TRUE(xvfb_.waitWindowGone(window));

    window = xvfb_.waitWindow("Укажите папку для обмена");
    ASSERT_FALSE(window.empty());
    screenshot(window, "folder-chooser");
    xvfb_.type(window, "", "ctrl+l");
    xvfb_.type(window, home() + "/exchange/", "Return");

    for (int save = 0; save < 2; ++save) {
        window = xvfb_.waitWindow("Укажите файл для сохранения");
        ASSERT_FALSE(window.empty());
        if (save == 0) {
            screenshot(window, "save-chooser");
        }
        xvfb_.type(window, "", "Return");
        ASSERT_TRUE(xvfb_.waitWindowGone(window));
    }

    const auto answers = finish(replies, std::chrono::seconds(40));
    ASSERT_EQ(answers.size(), 6u);
    for (const auto& answer : answers) {
        EXPECT_EQ(code(answer), 0) << answer.dump();
    }
    const std::string keys = home() + "/keys.dat";
    EXPECT_EQ(answers[0]["result"]["path"], keys);
    EXPECT_EQ(answers[0]["result"]["data"], utils::toHex(store));
    EXPECT_EQ(answers[1]["result"]["path"], keys);
    EXPECT_FALSE(answers[1]["result"].contains("data"));
    EXPECT_EQ(answers[2]["result"], json({{"path", ""}, {"encrypted", ""}}));
    EXPECT_EQ(answers[3]["result"], home() + "/exchange");
    EXPECT_EQ(answers[5]["result"]["path"], home() + "/out.txt");
    EXPECT_EQ(testsupport::readFile(home() + "/out.txt"), testsupport::bytesOf("ABCD"));
    EXPECT_EQ(remembered("store"), keys);
    EXPECT_EQ(remembered("dir"), home() + "/exchange");
    EXPECT_EQ(remembered("dir_is_file"), "false");
    EXPECT_EQ(remembered("saved"), home() + "/out.txt");

    // Each chooser names the page that asks, as the prompts do.
    std::istringstream windows(windowTexts());
    int choosers = 0;
    for (std::string line; std::getline(windows, line);) {
        for (const char* title :
             {keyStoreTitle, "Укажите папку для обмена", "Укажите файл для сохранения"}) {
            if (line.find(std::string(" | ") + title + " | ") != std::string::npos) {
                ++choosers;
                EXPECT_NE(line.find(std::string(" | Запрос от ") + kOrigin), std::string::npos)
                    << line;
            }
        }
    }
    EXPECT_EQ(choosers, 6) << windowTexts();
}

// A file the page lets the user name may be a new one; a file that must
// exist is never answered with a path to nothing.
TEST_F(DesktopWindowsIntegration, SelectFileNamesANewFileOnlyWhereItNeedNotExist) {
    std::filesystem::create_directories(home() + "/fresh");
    const std::string fresh = home() + "/fresh/new-store.dat";
    struct Case {
        bool mustExist;
        const char* openLocation;
        std::string answered;
    };
    for (const Case& c : {Case{false, "", fresh}, Case{true, "ctrl+l", ""}}) {
        auto replies =
            start({{{"route", "/gui/select_file"},
                    {"params", {{"title", "Name a file"}, {"fileMustExist", c.mustExist}}}}});
        const std::string window = xvfb_.waitWindow("Name a file");
        ASSERT_FALSE(window.empty()) << c.mustExist;
        if (*c.openLocation != '\0') {
            xvfb_.type(window, "", c.openLocation);
        }
        xvfb_.type(window, fresh, "Return");
        if (c.mustExist) {
            // The chooser stays open over a name of nothing.
            EXPECT_FALSE(xvfb_.waitWindowGone(window, std::chrono::seconds(2)));
            // The first Escape leaves the location field, the second the chooser.
            xvfb_.type(window, "", "Escape Escape");
        }
        ASSERT_TRUE(xvfb_.waitWindowGone(window)) << c.mustExist;
        const auto answers = finish(replies, std::chrono::seconds(20));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(code(answers[0]), 0) << answers[0].dump();
        EXPECT_EQ(answers[0]["result"]["path"], c.answered) << c.mustExist;
        EXPECT_FALSE(std::filesystem::exists(fresh));
    }
}

TEST_F(DesktopWindowsIntegration, CertificateWindowStaysAfterTheCommand) {
    auto replies = start({{{"route", "/gui/show_certificate_info"},
                           {"params", {{"x509", utils::toHex(certificateDer())}}}}});
    const auto answers = finish(replies);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["result"], json::object()) << answers[0].dump();
    // The page's request has ended; the window is still there.
    const auto found = testsupport::runCommand(
        xvfb_.environment() +
        "timeout 15 xdotool search --sync --onlyvisible --name 'fixture|Fixture|QUOLT' | head -n1");
    ASSERT_FALSE(found.output.empty());
    std::string window = found.output.substr(0, found.output.find('\n'));
    screenshot(window, "certificate-window");
}

TEST_F(DesktopWindowsIntegration, QuestionAnswersYesAndNo) {
    testsupport::ScopedEnvironment display("DISPLAY", xvfb_.display());
    testsupport::ScopedEnvironment accessibility("NO_AT_BRIDGE", "1");
    DesktopUserDialogs dialogs(dialogProgram());
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "yes" : "no");
        auto answer = std::async(std::launch::async, [&] {
            return dialogs.askYesNo("QUOLT Signer question", "Replace the file?",
                                    QuestionType::kWarning);
        });
        const std::string window = xvfb_.waitWindow("QUOLT Signer question");
        ASSERT_FALSE(window.empty());
        if (yes) {
            screenshot(window, "question");
        }
        xvfb_.type(window, "", yes ? "alt+y" : "Escape");
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(answer.get(), yes);
    }
}

TEST_F(DesktopWindowsIntegration, FileStoreAsksBeforeItUsesAProposedFolder) {
    const std::string proposed = home() + "/proposed";
    std::filesystem::create_directories(proposed);
    testsupport::writeFile(proposed + "/f.txt", testsupport::bytesOf("abc"));
    const json find = {{"route", "/files/find"},
                       {"params", {{"propertyKey", "dir"}, {"propertyValue", proposed}}}};
    auto replies = start({find, find});
    const std::string window = xvfb_.waitWindow("Доступ к операции");
    ASSERT_FALSE(window.empty());
    screenshot(window, "file-store-question");
    // Sized to its few lines, not to a chooser's default of 760x520.
    const auto [width, height] = sizeOf(window);
    EXPECT_GT(width, 0);
    EXPECT_LE(width, 640);
    EXPECT_LE(height, 260);
    xvfb_.type(window, "", "alt+y");
    // The second request works there without asking.
    const auto answers = finish(replies);
    ASSERT_EQ(answers.size(), 2u);
    const json listed = json::array({{{"name", "f.txt"}, {"size", "3"}}});
    EXPECT_EQ(answers[0]["result"], listed) << answers[0].dump();
    EXPECT_EQ(answers[1]["result"], listed) << answers[1].dump();
    EXPECT_EQ(remembered("dir"), proposed);
    EXPECT_EQ(remembered("dir_is_file"), "false");
}

// A long folder of unbroken names behind a thousand "/." parts: the question
// names it without them and wraps it inside the screen, so that its end,
// which says where files would go, is in sight.
TEST_F(DesktopWindowsIntegration, FileStoreQuestionWrapsALongFolderInsideTheScreen) {
    std::string folder = home();
    for (const char letter : {'a', 'b', 'c'}) {
        folder += "/" + std::string(250, letter);
    }
    std::filesystem::create_directories(folder);
    std::string padded = home();
    for (int i = 0; i < 1000; ++i) {
        padded += "/.";
    }
    padded += folder.substr(home().size());
    const json find = {{"route", "/files/find"},
                       {"params", {{"propertyKey", "dir"}, {"propertyValue", padded}}}};
    auto replies = start({find});
    const std::string window = xvfb_.waitWindow("Доступ к операции");
    ASSERT_FALSE(window.empty());
    const auto [width, height] = sizeOf(window);
    EXPECT_GT(width, 0);
    EXPECT_LE(width, testsupport::XvfbDisplay::kScreenWidth);
    EXPECT_LE(height, testsupport::XvfbDisplay::kScreenHeight);
    xvfb_.type(window, "", "alt+y");
    const auto answers = finish(replies);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["result"], json::array()) << answers[0].dump();
    EXPECT_EQ(remembered("dir"), folder);
}

// The picture names the page that asks, as the password and PIN dialogs do.
TEST_F(DesktopWindowsIntegration, ConfirmationPictureIgnoresEscapeAndEndsWithTheOperation) {
    testsupport::ScopedEnvironment display("DISPLAY", xvfb_.display());
    testsupport::ScopedEnvironment accessibility("NO_AT_BRIDGE", "1");
    DesktopConfirmationHost host(dialogProgram());
    std::atomic<bool> done{false};
    std::thread shown(
        [&] { host.show(ConfirmationKind::kOperation, kOrigin, [&] { return done.load(); }); });
    const std::string window = xvfb_.waitWindow("QUOLT Signer");
    ASSERT_FALSE(window.empty());
    screenshot(window, "confirmation-window");
    xvfb_.type(window, "", "Escape");
    testsupport::settle(std::chrono::milliseconds(600));
    EXPECT_TRUE(xvfb_.hasWindow("QUOLT Signer")) << "Escape closed the picture";
    done = true;
    EXPECT_TRUE(xvfb_.waitWindowGone(window, std::chrono::seconds(10)))
        << "the picture outlived its operation";
    shown.join();
}

}  // namespace
