#include "panel/app/application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>

#include "panel/net/file_version.h"
#include "panel/widgets/gui_thread.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"
#include "signer/testing/host_folder_fixture.h"
#include "tests/panel/support/fake_services.h"
#include "tests/panel/support/gui_thread_release.h"
#include "tests/panel/support/scripted_backend.h"
#include "tests/support/test_support.h"

namespace application_test {

namespace {

class TestApplication : public Application {
public:
    using Application::Application;
    int run(const std::string&) override { return 0; }
};

nlohmann::json emptyDocument() {
    nlohmann::json document;
    for (const char* key : {"menu", "widgets", "keyinfo_window", "keyinfo_widgets",
                            "tokeninfo_window", "tokeninfo_widgets"}) {
        document[key] = nlohmann::json::object();
    }
    document["window"] = {{"title", "QSCP-001001"},
                          {"size", {{"x", 400}, {"y", 300}}},
                          {"className", "PANEL_WINDOW_IMP"}};
    return document;
}

nlohmann::json button(int id, int commandId) {
    return {{"id", id},
            {"commandId", commandId},
            {"tabIndex", 0},
            {"text", "QSCP-000011"},
            {"disposition",
             {{"size", {{"x", 10}, {"y", 10}}}, {"position", nlohmann::json::object()}}}};
}

class ApplicationTest : public HostFolderTest {
protected:
    void TearDown() override {
        gui::releaseGuiThread();
        setPanelCatalogLanguage(kLanguageRussian);
        HostFolderTest::TearDown();
    }

    std::shared_ptr<utils::AppDataManager> describeFile(const std::string& path) {
        return std::make_shared<utils::AppDataManager>(
            path, ScreenDpi{},
            utils::AppDataManager::StateSources{
                host_, library_, [] { return fileVersion(panel::hostExecutablePath()); }});
    }
    std::shared_ptr<utils::AppDataManager> describe(const nlohmann::json& document) {
        const std::string path = hostFolder() + "/QSHControlPanel.json";
        std::ofstream(path, std::ios::binary) << document.dump();
        return describeFile(path);
    }

    std::unique_ptr<TestApplication> start(std::shared_ptr<utils::AppDataManager> description,
                                           WindowScript script = {}) {
        window_ = std::make_shared<ScriptedWindow>(description->windowInfo(), log_, script);
        return std::make_unique<TestApplication>(
            window_, PanelServices{description, host_, library_, desktop_, diagnostics_});
    }
    std::unique_ptr<TestApplication> start(const nlohmann::json& document = emptyDocument()) {
        return start(describe(document));
    }

    std::shared_ptr<ScriptedLog> log_ = std::make_shared<ScriptedLog>();
    std::shared_ptr<ScriptedWindow> window_;
    std::shared_ptr<FakeHostController> host_ = std::make_shared<FakeHostController>();
    std::shared_ptr<FakeSignerLibrary> library_ = std::make_shared<FakeSignerLibrary>();
    std::shared_ptr<ScriptedDesktop> desktop_ = std::make_shared<ScriptedDesktop>();
    std::shared_ptr<FakeDiagnostics> diagnostics_ = std::make_shared<FakeDiagnostics>();
};

TEST_F(ApplicationTest, CreateCommandMakesEveryNumberAsItsRowSays) {
    const auto application = start();
    EXPECT_EQ(application->createCommand(0), nullptr);
    for (int32_t id : {7, 19, 20, 21, 22, 23, 26, 27, 29, -1, 1000}) {
        try {
            application->createCommand(id);
            ADD_FAILURE() << id;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "invalid command id") << id;
        }
    }
    // Interpreted by the main window: a number and nothing to run.
    for (int32_t id : {17, 18, 24, 25, 28}) {
        const auto command = application->createCommand(id);
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->id(), id);
        command->execute();
    }
    // The host's own commands come from its controller.
    for (int32_t id : {1, 2, 9, 15, 16}) {
        application->createCommand(id)->execute();
    }
    EXPECT_EQ(host_->executedCommands, (std::vector<int32_t>{1, 2, 9, 15, 16}));
}

TEST_F(ApplicationTest, CommandsReachTheWindowTheDesktopAndTheLibrary) {
    const auto application = start();
    application->createCommand(4)->execute();
    EXPECT_TRUE(window_->isVisible());
    application->createCommand(5)->execute();
    EXPECT_FALSE(window_->isVisible());

    application->createCommand(8)->execute();
    EXPECT_EQ(library_->cacheClears, 1);

    for (int32_t id : {12, 13, 14}) {
        application->createCommand(id)->execute();
    }
    // Each link opens on a thread of its own, in no fixed order.
    ASSERT_TRUE(testsupport::eventually([&] { return desktop_->openedUrls().size() == 3; },
                                        std::chrono::seconds(10), std::chrono::milliseconds(5)));
    auto opened = desktop_->openedUrls();
    std::sort(opened.begin(), opened.end());
    auto expected = std::vector<std::string>{std::string(panel::kProductDocumentUrl),
                                             std::string(panel::kMakerSiteUrl),
                                             std::string(panel::kDocumentationUrl)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);

    application->createCommand(6)->execute();
    EXPECT_FALSE(window_->exists());
    EXPECT_TRUE(errorLogLines().back().ends_with("panel close"));
}

TEST_F(ApplicationTest, ReportProblemSendsTheMailOnAThreadOfItsOwn) {
    diagnostics_->body = "report";
    const auto application = start();
    application->createCommand(11)->execute();
    ASSERT_TRUE(desktop_->waitForOutcomes(1));
    EXPECT_EQ(desktop_->mailLinks().size(), 1u);
}

// A handler that stays open (held here) holds neither the logs button nor a
// link: the commands come back while the opens still wait.
TEST_F(ApplicationTest, FoldersAndLinksOpenOffTheCallersThread) {
    desktop_->holdOpens(true);
    const auto application = start();
    application->createCommand(3)->execute();
    application->createCommand(12)->execute();
    EXPECT_TRUE(desktop_->openedPaths().empty());
    EXPECT_TRUE(desktop_->openedUrls().empty());
    desktop_->holdOpens(false);
    EXPECT_TRUE(testsupport::eventually(
        [&] { return desktop_->openedPaths().size() == 1 && desktop_->openedUrls().size() == 1; },
        std::chrono::seconds(10), std::chrono::milliseconds(5)));
    EXPECT_EQ(desktop_->openedPaths(), std::vector<std::string>{hostFolder() + "/logs"});
}

// Every box about a folder or file offers its path to copy: the user may
// have no file manager, and the host folder lies under a hidden one.
TEST_F(ApplicationTest, LogsInformationAndLinksOpenOrSayWhyAndOfferThePath) {
    setPanelCatalogLanguage(kLanguageEnglish);
    const std::string cannotOpen = "Failed to open directory with logs:\n" + hostFolder();
    const std::string saved =
        "The information for the support service was saved to the file:\n/tmp/info.zip\n"
        "Send it to the support service at support@quolt.ru, attached to your message.";
    const std::string notMade =
        "The info.zip archive could not be made. The logs are in the "
        "folder:\n" +
        hostFolder() +
        "/logs\nSend them to the support service at support@quolt.ru, attached to your message.";
    const std::string logs = hostFolder() + "/logs";
    const std::string tmp = hostFolder() + "/tmp";
    const std::string link(panel::kDocumentationUrl);
    using Message = ScriptedDesktop::Message;
    constexpr auto kError = MessageKind::Error;
    struct Case {
        const char* name;
        int32_t command;
        bool reportFails;
        bool openSucceeds;
        std::string opened;  // empty: nothing is opened
        std::vector<Message> messages;
        bool showsFolders = true;
    };
    const Case cases[] = {
        {"logs", 3, false, true, logs, {}},
        {"logs cannot be opened",
         3,
         false,
         false,
         logs,
         {{"QUOLT Signer", cannotOpen + "/logs", kError, logs}}},
        {"information",
         10,
         false,
         true,
         tmp,
         {{"QUOLT Signer", saved, MessageKind::Information, "/tmp/info.zip"}}},
        {"archive fails: logs instead",
         10,
         true,
         true,
         logs,
         {{"QUOLT Signer", notMade, kError, logs}}},
        // The box about the archive names its folder already: a folder
        // that does not open, or no file manager, adds no box over it.
        {"tmp cannot be opened",
         10,
         false,
         false,
         tmp,
         {{"QUOLT Signer", saved, MessageKind::Information, "/tmp/info.zip"}}},
        {"nothing shows folders: nothing started",
         10,
         false,
         true,
         "",
         {{"QUOLT Signer", saved, MessageKind::Information, "/tmp/info.zip"}},
         false},
        {"archive fails and nothing shows folders",
         10,
         true,
         true,
         "",
         {{"QUOLT Signer", notMade, kError, logs}},
         false},
        {"link", 14, false, true, link, {}},
        {"link cannot be opened",
         14,
         false,
         false,
         link,
         {{"QUOLT Signer", "Failed to open the link:\n" + link, kError, link}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop_ = std::make_shared<ScriptedDesktop>();
        desktop_->setOpensSucceed(c.openSucceeds);
        desktop_->setShowsFolders(c.showsFolders);
        diagnostics_ = std::make_shared<FakeDiagnostics>();
        diagnostics_->reportFails = c.reportFails;
        const auto application = start();
        application->createCommand(c.command)->execute();
        // Opening and collecting run on threads of their own.
        const auto opened = [this] {
            auto all = desktop_->openedPaths();
            const auto urls = desktop_->openedUrls();
            all.insert(all.end(), urls.begin(), urls.end());
            return all;
        };
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                return (c.opened.empty() || !opened().empty()) &&
                       desktop_->messages().size() == c.messages.size();
            },
            std::chrono::seconds(10), std::chrono::milliseconds(5)));
        EXPECT_EQ(opened(), c.opened.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{c.opened});
        // The folder opens while the outcome is told: their order is open.
        auto messages = desktop_->messages();
        const auto byText = [](const Message& a, const Message& b) { return a.text < b.text; };
        std::sort(messages.begin(), messages.end(), byText);
        auto expected = c.messages;
        std::sort(expected.begin(), expected.end(), byText);
        EXPECT_EQ(messages, expected);
        // While the information is collected a window says so; it cannot
        // be cancelled and is gone before the outcome is told.
        const auto progress = desktop_->progressWindows();
        ASSERT_EQ(progress.size(), c.command == 10 ? 1u : 0u);
        if (!progress.empty()) {
            EXPECT_EQ(progress[0].texts,
                      std::vector<std::string>{
                          "The logs and the system's details are being packed into info.zip"});
            EXPECT_TRUE(progress[0].busy);
            EXPECT_TRUE(progress[0].cancelDisabled);
            EXPECT_TRUE(progress[0].closed);
        }
    }
}

TEST_F(ApplicationTest, WidgetsAreAddedKindByKindWithTheirCommands) {
    nlohmann::json document = emptyDocument();
    document["widgets"]["labels"] = {button(30, 0)};
    document["widgets"]["checkboxs"] = {button(27, 24)};
    document["widgets"]["buttons"] = {button(7, 1), button(8, 0)};
    document["widgets"]["syslinks"] = {button(2, 15)};
    const auto application = start(document);
    std::vector<std::string> added;
    for (const std::string& line : log_->lines()) {
        if (line.starts_with("window PANEL_WINDOW_IMP add ")) {
            added.push_back(line.substr(28));
        }
    }
    EXPECT_EQ(added, (std::vector<std::string>{"3 2", "2 7", "2 8", "4 27", "0 30"}));
    EXPECT_EQ(window_->getWidget(7)->commandId(), 1);
    EXPECT_EQ(window_->getWidget(8)->commandId(), 0);
    EXPECT_EQ(window_->getWidget(27)->commandId(), 24);

    document["widgets"]["buttons"] = {button(7, 7)};
    EXPECT_THROW(start(document), std::invalid_argument);
}

TEST_F(ApplicationTest, TrayMenuTakesTheEntriesItCanMake) {
    nlohmann::json document = emptyDocument();
    document["menu"]["items"] = {
        {{"commandId", 4}, {"text", "QSCP-003001"}}, {{"commandId", 1}, {"text", "QSCP-000001"}},
        {{"commandId", 2}, {"text", "QSCP-000002"}}, {{"commandId", 7}, {"text", "QSCP-003003"}},
        {{"commandId", 0}, {"text", "QSCP-003003"}}, {{"commandId", 6}, {"text", "QSCP-003002"}}};
    auto application = start(document);
    std::vector<int32_t> ids;
    for (const MenuItem& item : window_->menu()->items()) {
        ids.push_back(item.id());
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{4, 1, 6}));
    EXPECT_EQ(window_->scriptedMenu()->labels(),
              (std::vector<std::string>{"Панель управления", "Запустить", "Выход"}));
    // The icon's tooltip is the main window's title.
    EXPECT_EQ(window_->trayToolTip(), "Панель управления QUOLT Signer");

    // Without a tray menu the panel runs on and says why in the log.
    application = start(describe(document), WindowScript{true, true});
    EXPECT_EQ(window_->menu(), nullptr);
    EXPECT_TRUE(errorLogLines().back().ends_with("Ошибка создания меню панели управления"));
}

TEST_F(ApplicationTest, TheShippedDescriptionBuildsEveryWindowAndTheTrayMenu) {
    const auto description = describeFile(QUOLT_PANEL_UI_DESCRIPTION);
    for (bool running : {false, true}) {
        host_->running = running;
        const auto application = start(describeFile(QUOLT_PANEL_UI_DESCRIPTION));
        EXPECT_EQ(window_->info().className, "PANEL_WINDOW_IMP");
        // The widgets the screens look for.
        for (int32_t id : {2,  3,  4,  7,  8,  11, 12, 13, 20, 21, 22, 23, 24,
                           25, 27, 28, 30, 31, 32, 33, 34, 35, 36, 37, 38}) {
            EXPECT_NO_THROW(window_->getWidget(id)) << id;
        }
        window_->showTab(3);
        EXPECT_EQ(window_->updateServerStatus(host_), running);
        std::vector<int32_t> ids;
        for (const MenuItem& item : window_->menu()->items()) {
            ids.push_back(item.id());
        }
        EXPECT_EQ(ids, (std::vector<int32_t>{4, running ? 2 : 1, 6}));
    }

    // Every command has a widget or a tray entry, except hiding the window,
    // which its close box does.
    std::set<int32_t> commands;
    for (const auto& list :
         {description->buttons(), description->checkboxes(), description->syslinks()}) {
        for (const ButtonInfo& info : list) {
            commands.insert(info.commandId);
        }
    }
    for (const ComboboxInfo& info : description->comboboxes()) {
        commands.insert(info.commandId);
    }
    for (const MenuItemInfo& item : description->menuItems()) {
        commands.insert(item.commandId);
    }
    for (int32_t id : {1, 2, 3, 4, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 24, 25, 28}) {
        EXPECT_EQ(commands.count(id), 1u) << id;
    }

    const WindowInfo keyInfo = description->keyInfoWindowInfo();
    EXPECT_EQ(keyInfo.className, "KEYINFO_WINDOW_IMP");
    ScriptedWindow keyWindow(keyInfo, log_);
    ASSERT_TRUE(keyWindow.create());
    for (const LabelInfo& info : description->keyInfoLabels()) {
        keyWindow.addLabel(info);
    }
    for (const ButtonInfo& info : description->keyInfoButtons()) {
        keyWindow.addButton(info);
    }
    for (int32_t id = 1; id <= 11; ++id) {
        EXPECT_NO_THROW(keyWindow.getWidget(id)) << id;
    }

    const WindowInfo tokenInfo = description->tokenInfoWindowInfo();
    EXPECT_EQ(tokenInfo.className, "TOKENINFO_WINDOW_IMP");
    const auto tokenButtons = description->tokenInfoButtons();
    ASSERT_EQ(tokenButtons.size(), 2u);
    EXPECT_EQ(tokenButtons[0].commandId, 26);
    EXPECT_EQ(tokenButtons[1].commandId, 27);
    EXPECT_EQ(description->tokenInfoLabels().size(), 12u);
    EXPECT_EQ(description->trayToolTip(), "Панель управления QUOLT Signer");
}

}  // namespace

}  // namespace application_test
