// The update check against a local HTTPS server that plays both the maker's
// update server and the host's "v1/update" (which refuses, as a host does
// for a bad signature); the user's answers and the progress windows are
// scripted.
#include "panel/host/update_client.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/host_settings.h"
#include "panel/net/host_switches.h"
#include "panel/widgets/panel_messages.h"
#include "platform/registry/registry_file.h"
#include "tests/panel/support/http_peer_fixture.h"
#include "tests/panel/support/installed_host_fixture.h"
#include "tests/panel/support/scripted_backend.h"

namespace update_client_integration_test {

namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class UpdateCheckIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        setPanelCatalogLanguage(kLanguageEnglish);
        const std::string pki = work_.path() + "/pki";
        fs::create_directories(pki);
        nettest::makeTestPki(pki, 1);
        // The server sends its whole chain; the root alone is trusted.
        writeText(pki + "/chain.crt", read(pki + "/leaf.crt") + read(pki + "/inter.crt"));
        writeText(folder_ / "conf/quolt-server.crt", read(pki + "/leaf.crt"));
        files_ = work_.path() + "/files";
        writeText(files_ + "/signer/update/linux/QUOLTSigner.zip", std::string(3 << 20, 'z'));
        writeText(files_ + "/signer/update/linux/QUOLTSigner.zip.p7", "signature");
        writeText(
            files_ + "/v1/update",
            R"({"error":{"code":105,"message":"Signature refused","data":""},"result":null})");
        server_ = std::make_unique<nettest::HttpPeer>(work_.path(), pki + "/chain.crt",
                                                      pki + "/leaf.key", files_);
        roots_ =
            std::make_unique<testsupport::ScopedEnvironment>("SSL_CERT_FILE", pki + "/trusted.pem");
        platform::registry::writeString(kHostSettingsKey, "UpdateServer",
                                        "127.0.0.1:" + std::to_string(server_->port()));
    }
    void TearDown() override { setPanelCatalogLanguage(kLanguageRussian); }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void offerVersion(const std::string& version) {
        writeText(files_ + "/signer/update/update.json", R"({"version":")" + version + "\"}");
    }

    panelhost::HostFolder folder_;
    testsupport::ScopedEnvironment backend_{"GSETTINGS_BACKEND", "memory"};
    testsupport::ScopedEnvironment https_{"https_proxy", std::nullopt};
    testsupport::ScopedEnvironment http_{"http_proxy", std::nullopt};
    testsupport::TemporaryFolder work_;
    std::string files_;
    std::unique_ptr<nettest::HttpPeer> server_;
    std::unique_ptr<testsupport::ScopedEnvironment> roots_;
};

TEST_F(UpdateCheckIntegration, OfferDownloadAndHandOver) {
    const LibraryVersion installed{2, 8, 24, 2};
    struct Case {
        const char* name;
        bool checkEnabled;
        const char* offered;
        std::optional<UpdateChoice> choice;  // none: no offer expected
        int cancelAtPercent;
        std::vector<std::string> messages;
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
        bool enabledAfter;
    };
    const Case cases[] = {
        {"check off", false, "2.8.25", std::nullopt, -1, {}, {}, {"get update data"}, false},
        {"same version",
         true,
         "2.8.24.2",
         std::nullopt,
         -1,
         {},
         {"update version:8.24.2"},
         {"do update"},
         true},
        {"remind later",
         true,
         "2.8.25",
         UpdateChoice::RemindLater,
         -1,
         {},
         {"remind later"},
         {"do update"},
         true},
        {"don't ask",
         true,
         "2.9",
         UpdateChoice::DontAskAgain,
         -1,
         {},
         {"check for updates: false"},
         {"do update"},
         false},
        {"cancelled download",
         true,
         "2.8.25",
         UpdateChoice::InstallNow,
         0,
         {},
         {"request canceled", "User canceled operation"},
         {"do update"},
         true},
        {"refused by the host",
         true,
         "2.8.24.10",
         UpdateChoice::InstallNow,
         -1,
         {"Update error.\nSignature refused"},
         {"do update"},
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder_ / "logs/error.log");
        setUpdateCheckEnabled(c.checkEnabled);
        offerVersion(c.offered);
        auto desktop = std::make_shared<ScriptedDesktop>();
        if (c.choice) {
            desktop->queueUpdateChoice(*c.choice);
        }
        desktop->setCancelAtPercent(c.cancelAtPercent);

        runUpdateCheck(
            std::to_string(server_->port()), [&] { return installed; }, desktopTransferUi(desktop));

        std::vector<std::string> texts;
        for (const auto& message : desktop->messages()) {
            texts.push_back(message.text);
        }
        EXPECT_EQ(texts, c.messages);
        EXPECT_EQ(desktop->updateOffers().size(), c.choice ? 1u : 0u);
        const std::string log = folder_.errorLog();
        for (const std::string& line : c.logged) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }
        for (const std::string& line : c.notLogged) {
            EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
        }
        EXPECT_EQ(isUpdateCheckEnabled(), c.enabledAfter);
    }
}

// What the windows showed on the way: the offer's text, the download's bar
// in steps and closed at the end, the hand-over's with Cancel disabled once
// everything was sent.
TEST_F(UpdateCheckIntegration, WindowsOfAnAcceptedUpdate) {
    setUpdateCheckEnabled(true);
    offerVersion("2.8.25");
    auto desktop = std::make_shared<ScriptedDesktop>();
    desktop->queueUpdateChoice(UpdateChoice::InstallNow);
    runUpdateCheck(
        std::to_string(server_->port()),
        [] {
            return LibraryVersion{2, 8, 24, 2};
        },
        desktopTransferUi(desktop));

    EXPECT_EQ(desktop->updateOffers(),
              std::vector<std::string>{"A new version of QUOLT Signer (8.25.0) is available.\n"
                                       "Install now?"});
    const auto windows = desktop->progressWindows();
    ASSERT_EQ(windows.size(), 2u);
    const auto& download = windows[0];
    EXPECT_EQ(download.texts.front(), "Downloading updates 0 KB of 0 KB");
    // The text follows the bar's steps; the window closes at 100 %.
    EXPECT_TRUE(download.texts.back().ends_with(" of " + sizeText(3 << 20)))
        << download.texts.back();
    ASSERT_FALSE(download.percents.empty());
    for (size_t i = 1; i < download.percents.size(); ++i) {
        EXPECT_GT(download.percents[i] - download.percents[i - 1], 7);
    }
    EXPECT_TRUE(download.closed);
    const auto& handOver = windows[1];
    EXPECT_EQ(handOver.texts.front(), "Installing update");
    EXPECT_TRUE(handOver.cancelDisabled);
}

}  // namespace

}  // namespace update_client_integration_test
