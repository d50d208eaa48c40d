#include "panel/diagnostics/diagnostics_report.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/filesys.h"
#include "panel/app/application.h"
#include "panel/diagnostics/information_text.h"
#include "panel/diagnostics/panel_diagnostics.h"
#include "panel/widgets/gui_thread.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"
#include "signer/testing/host_folder_fixture.h"
#include "tests/panel/support/fake_services.h"
#include "tests/panel/support/fake_sources.h"
#include "tests/panel/support/gui_thread_release.h"
#include "tests/panel/support/scripted_backend.h"
#include "tests/support/test_support.h"

namespace diagnostics {
namespace diagnostics_report_test {

namespace {

// A host folder with its logs (the web server's error log and a crash log),
// "conf/nginx.conf" and "tmp".
class DiagnosticsReportTest : public HostFolderTest {
protected:
    void SetUp() override {
        HostFolderTest::SetUp();
        std::filesystem::create_directories(hostFolder() + "/conf");
        std::filesystem::create_directories(hostFolder() + "/tmp");
        write("logs/error.log", "2026/12/14 10:00:00 [notice]: started\n");
        write("logs/crash_panel.log", "signal 11\n");
        write("conf/nginx.conf", "worker_processes 1;\n");
    }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream(hostFolder() + "/" + name, std::ios::binary) << text;
    }
    std::string read(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string archivePath() const { return hostFolder() + "/tmp/info.zip"; }

    // The entry names as unzip lists them, in archive order.
    std::vector<std::string> listed() const {
        const auto result =
            testsupport::runCommand("unzip -l " + testsupport::shellQuoted(archivePath()));
        EXPECT_EQ(result.exitCode, 0) << result.output;
        std::vector<std::string> names;
        std::istringstream lines(result.output);
        std::string line;
        int rulers = 0;
        while (std::getline(lines, line)) {
            if (line.rfind("---------", 0) == 0) {
                ++rulers;
                continue;
            }
            if (rulers == 1) {
                // "  Length      Date    Time    Name": the name from column 31.
                names.push_back(line.substr(30));
            }
        }
        return names;
    }
    std::string entry(const std::string& name) const {
        return testsupport::runCommand("unzip -p " + testsupport::shellQuoted(archivePath()) + " " +
                                       testsupport::shellQuoted(name))
            .output;
    }

    // Every file of the logs folder, each equal to its file, then
    // "nginx.conf" last.
    void expectArchiveHoldsTheLogsAndTheConfiguration() const {
        const std::vector<std::string> names = listed();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "nginx.conf");
        const std::vector<std::string> logs =
            filesys::listFolder(hostFolder() + "/logs", true, false, false);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end() - 1),
                  std::set<std::string>(logs.begin(), logs.end()));
        for (const std::string& name : logs) {
            EXPECT_EQ(entry(name), read(hostFolder() + "/logs/" + name)) << name;
        }
        EXPECT_EQ(entry("nginx.conf"), read(hostFolder() + "/conf/nginx.conf"));
    }
};

TEST_F(DiagnosticsReportTest, AFailingTaskLeavesTheOthers) {
    DiagnosticsReport report(hostFolder(), [] { return std::string("info"); });
    const std::string path = report.buildWith({
        [&report] { report.writeReportLog("first", "one"); },
        [] { throw std::runtime_error("probe failed"); },
        [&report] { report.writeReportLog("third", "three"); },
    });
    EXPECT_EQ(path, archivePath());
    expectArchiveHoldsTheLogsAndTheConfiguration();
    const std::vector<std::string> names = listed();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"error.log", "crash_panel.log", "first.log", "third.log",
                                     "nginx.conf"}));
}

TEST_F(DiagnosticsReportTest, WithoutTmpFolderTheAnswerIsEmptyAndTheReasonLogged) {
    std::filesystem::remove_all(hostFolder() + "/tmp");
    DiagnosticsReport report(hostFolder(), [] { return std::string(); });
    EXPECT_EQ(report.buildWith({}), "");
    EXPECT_FALSE(std::filesystem::exists(archivePath()));
    EXPECT_NE(errorLogLines().back().find("info.zip: "), std::string::npos);
}

TEST_F(DiagnosticsReportTest, MissingConfigurationLeavesTheLogsAndAMissingLogsFolderThrows) {
    std::filesystem::remove(hostFolder() + "/conf/nginx.conf");
    DiagnosticsReport report(hostFolder(), [] { return std::string(); });
    EXPECT_EQ(report.buildWith({}), archivePath());
    const std::vector<std::string> names = listed();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"error.log", "crash_panel.log"}));
    std::filesystem::remove_all(hostFolder() + "/logs");
    EXPECT_THROW(report.buildWith({}), filesys::ReadFolderError);
}

// Links planted in the logs folder and as the archive lead nowhere: the
// reports and the archive replace them with files of the user's own, and
// what a link leads to is neither overwritten nor packed.
TEST_F(DiagnosticsReportTest, PlantedLinksAreReplacedAndNeverPacked) {
    namespace fs = std::filesystem;
    const std::string elsewhere = home_.home() + "/elsewhere";
    fs::create_directories(elsewhere);
    const auto plantFile = [&](const std::string& name, const std::string& text) {
        std::ofstream(elsewhere + "/" + name, std::ios::binary) << text;
        fs::permissions(elsewhere + "/" + name, fs::perms::owner_read | fs::perms::owner_write);
        return elsewhere + "/" + name;
    };
    fs::create_symlink(plantFile("victim.txt", "victim"), hostFolder() + "/logs/ping.log");
    fs::create_symlink(plantFile("archive-victim.txt", "archive victim"), archivePath());
    fs::create_symlink(plantFile("private.txt", "private"), hostFolder() + "/logs/private.log");
    fs::create_hard_link(plantFile("hard.txt", "hard"), hostFolder() + "/logs/hard.log");
    fs::create_symlink(elsewhere, hostFolder() + "/logs/folder.log");

    DiagnosticsReport report(hostFolder(), [] { return std::string(); });
    EXPECT_EQ(report.buildWith({[&report] { report.writeReportLog("ping", "pong"); }}),
              archivePath());

    EXPECT_EQ(read(elsewhere + "/victim.txt"), "victim");
    EXPECT_EQ(read(elsewhere + "/archive-victim.txt"), "archive victim");
    for (const std::string& path : {hostFolder() + "/logs/ping.log", archivePath()}) {
        const fs::file_status status = fs::symlink_status(path);
        EXPECT_EQ(status.type(), fs::file_type::regular) << path;
        EXPECT_EQ(status.permissions(), fs::perms::owner_read | fs::perms::owner_write) << path;
    }
    EXPECT_EQ(read(hostFolder() + "/logs/ping.log"), "pong");
    const std::vector<std::string> names = listed();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"error.log", "crash_panel.log", "ping.log", "nginx.conf"}));
}

// A link in place of "tmp" or "logs" leads nowhere: the files there stay
// as they were, byte for byte, and the archive is not made there.
TEST_F(DiagnosticsReportTest, LinkedTmpOrLogsFolderIsNeverWrittenThrough) {
    namespace fs = std::filesystem;
    const std::string outside = home_.home() + "/outside";
    for (const std::string link : {"tmp", "logs"}) {
        SCOPED_TRACE(link);
        fs::remove_all(outside);
        testsupport::writeFile(outside + "/info.zip", testsupport::bytesOf("their archive"));
        testsupport::writeFile(outside + "/ping.log", testsupport::bytesOf("their log"));
        const std::string saved = hostFolder() + "/" + link + ".saved";
        fs::rename(hostFolder() + "/" + link, saved);
        fs::create_directory_symlink(outside, hostFolder() + "/" + link);
        const auto theirs = testsupport::treeOf(outside);

        DiagnosticsReport report(hostFolder(), [] { return std::string(); });
        const auto ping = [&report] { report.writeReportLog("ping", "pong"); };
        if (link == "tmp") {
            EXPECT_EQ(report.buildWith({ping}), "");
        } else {
            EXPECT_THROW(report.buildWith({ping}), filesys::ReadFolderError);
            EXPECT_THROW(ping(), filesys::WriteFileError);
        }

        EXPECT_EQ(testsupport::treeOf(outside), theirs);
        fs::remove(hostFolder() + "/" + link);
        fs::rename(saved, hostFolder() + "/" + link);
    }
}

TEST(RunTasks, AllRunAtOnceAndFailuresArePassedOverOrRethrown) {
    // Each task waits until all three have started: run one after another,
    // they would never end.
    std::atomic<int> started{0};
    auto task = [&started](std::string text) {
        return [&started, text]() -> std::string {
            ++started;
            while (started.load() < 3) {
                std::this_thread::yield();
            }
            if (text.empty()) {
                throw std::runtime_error("failed");
            }
            return text;
        };
    };
    EXPECT_EQ(runTasks(std::vector<TextTask>{task("a"), task(""), task("c")}, true),
              (std::vector<std::string>{"a", "c"}));
    started = 0;
    EXPECT_THROW(runTasks(std::vector<TextTask>{task("a"), task(""), task("c")}, false),
                 std::runtime_error);
}

class DiagnosticsReportIntegration : public DiagnosticsReportTest {};

TEST_F(DiagnosticsReportIntegration, TheWholeReportWithAndWithoutInformation) {
    FakeInformationSources sources;
    DiagnosticsReport report(hostFolder(), [&sources] { return diagnosticsInfoText(sources); });
    EXPECT_EQ(report.build(false), archivePath());
    expectArchiveHoldsTheLogsAndTheConfiguration();
    std::set<std::string> names;
    for (const std::string& name : listed()) {
        names.insert(name);
    }
    for (const char* name : {"ls.log", "process-list.log", "tcp-connections.log", "ping.log"}) {
        EXPECT_TRUE(names.count(name)) << name;
    }
    EXPECT_FALSE(names.count("info.log"));
    EXPECT_EQ(entry("ls.log").substr(0, hostFolder().size()), hostFolder());

    EXPECT_EQ(report.build(true), archivePath());
    expectArchiveHoldsTheLogsAndTheConfiguration();
    EXPECT_EQ(entry("info.log"), diagnosticsInfoText(sources));
    // The information of an earlier run stays and goes in again.
    report.build(false);
    const std::vector<std::string> again = listed();
    EXPECT_NE(std::find(again.begin(), again.end(), "info.log"), again.end());
}

// Commands 10 and 11 of the panel reach the archive and the text through
// the application's diagnostics.
class PanelCommandsTest : public DiagnosticsReportTest {
protected:
    void TearDown() override {
        gui::releaseGuiThread();
        setPanelCatalogLanguage(kLanguageRussian);
        DiagnosticsReportTest::TearDown();
    }

    class TestApplication : public Application {
    public:
        using Application::Application;
        int run(const std::string&) override { return 0; }
    };

    std::unique_ptr<TestApplication> start() {
        nlohmann::json document;
        for (const char* key : {"menu", "widgets", "keyinfo_window", "keyinfo_widgets",
                                "tokeninfo_window", "tokeninfo_widgets"}) {
            document[key] = nlohmann::json::object();
        }
        document["window"] = {{"title", "QSCP-001001"},
                              {"size", {{"x", 400}, {"y", 300}}},
                              {"className", "PANEL_WINDOW_IMP"}};
        const std::string path = hostFolder() + "/QSHControlPanel.json";
        std::ofstream(path, std::ios::binary) << document.dump();
        auto description = std::make_shared<utils::AppDataManager>(
            path, ScreenDpi{},
            utils::AppDataManager::StateSources{host_, library_, [] { return std::string(); }});
        window_ = std::make_shared<ScriptedWindow>(description->windowInfo(), log_, WindowScript{});
        return std::make_unique<TestApplication>(
            window_, PanelServices{description, host_, library_, desktop_, diagnostics_});
    }

    std::shared_ptr<FakeInformationSources> sources_ = std::make_shared<FakeInformationSources>();
    std::shared_ptr<PanelDiagnostics> diagnostics_;
    std::shared_ptr<ScriptedLog> log_ = std::make_shared<ScriptedLog>();
    std::shared_ptr<ScriptedWindow> window_;
    std::shared_ptr<FakeHostController> host_ = std::make_shared<FakeHostController>();
    std::shared_ptr<FakeSignerLibrary> library_ = std::make_shared<FakeSignerLibrary>();
    std::shared_ptr<ScriptedDesktop> desktop_ = std::make_shared<ScriptedDesktop>();
};

class PanelCommandsIntegration : public PanelCommandsTest {};

TEST_F(PanelCommandsIntegration, InformationIsPackedAndTheTmpFolderOpened) {
    diagnostics_ = std::make_shared<PanelDiagnostics>(hostFolder(), sources_);
    const auto application = start();
    application->createCommand(10)->execute();
    // The report is built on a thread of its own; the folder opens after.
    ASSERT_TRUE(testsupport::eventually([&] { return !desktop_->openedPaths().empty(); },
                                        std::chrono::seconds(20), std::chrono::milliseconds(10)));
    EXPECT_EQ(desktop_->openedPaths(), std::vector<std::string>{hostFolder() + "/tmp"});
    expectArchiveHoldsTheLogsAndTheConfiguration();
    EXPECT_EQ(entry("info.log"), diagnosticsInfoText(*sources_));
}

TEST_F(PanelCommandsTest, TheSupportMailCarriesTheTextToTheSupportAddress) {
    setPanelCatalogLanguage(kLanguageEnglish);
    diagnostics_ = std::make_shared<PanelDiagnostics>(hostFolder(), sources_);
    const auto application = start();
    application->createCommand(11)->execute();
    ASSERT_TRUE(desktop_->waitForOutcomes(1));
    ASSERT_EQ(desktop_->mailLinks().size(), 1u);
    const std::string link = desktop_->mailLinks().front();
    EXPECT_EQ(link.rfind("mailto:support@quolt.ru?subject=QUOLT%20Signer%208.24.2&body=", 0), 0u)
        << link;
    EXPECT_NE(link.find("Host%20application%20version%3A%208.24.2%0D%0A"), std::string::npos);
    EXPECT_NE(link.find("Domain%20name%20127.0.0.1%20is%20available"), std::string::npos);
}

TEST_F(PanelCommandsTest, TheCrashNoticeNamesTheSupportAddress) {
    for (int language : {kLanguageRussian, kLanguageEnglish}) {
        setPanelCatalogLanguage(language);
        ScriptedDesktop desktop;
        showCrashNotice(desktop);
        ASSERT_EQ(desktop.messages().size(), 1u);
        EXPECT_EQ(desktop.messages()[0].caption, "QUOLTSigner");
        EXPECT_EQ(desktop.messages()[0].kind, MessageKind::Error);
        EXPECT_NE(desktop.messages()[0].text.find(panel::kSupportAddress), std::string::npos);
    }
    EXPECT_EQ(PanelDiagnostics(hostFolder(), sources_).supportRecipients(),
              std::vector<std::string>{std::string(panel::kSupportAddress)});
}

}  // namespace

}  // namespace diagnostics_report_test
}  // namespace diagnostics
