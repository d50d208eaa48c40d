// The transfer layer against the Python peer, directly and through
// tinyproxy with Basic authentication; the credential prompt and the
// progress dialog are scripted.
#include <atomic>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "panel/net/proxy_credentials.h"
#include "panel/net/transfer.h"
#include "panel/widgets/http_messages.h"
#include "panel/widgets/panel_messages.h"
#include "tests/panel/support/http_peer_fixture.h"
#include "tests/panel/support/proxy_credentials_reset.h"
#include "tests/panel/support/scripted_backend.h"
#include "tests/support/test_support.h"

namespace transfer_integration_test {

namespace {

constexpr const char* kProxyRefused =
    "Unable to connect.\nHTTP Response Status 407: proxy authentication required";

struct MonitorRecord {
    int cancelAfter = 1000000;
    std::atomic<int> opened{0};
    std::atomic<int> updates{0};
    std::atomic<int> closed{0};
};

// A progress dialog whose user presses Cancel after a number of updates.
class ScriptedMonitor : public TransferMonitor {
public:
    explicit ScriptedMonitor(std::shared_ptr<MonitorRecord> record) : record_(std::move(record)) {
        ++record_->opened;
    }
    bool update(uint64_t, uint64_t) override { return ++record_->updates <= record_->cancelAfter; }
    void close() override { ++record_->closed; }

private:
    std::shared_ptr<MonitorRecord> record_;
};

class TransferIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        setPanelCatalogLanguage(kLanguageEnglish);
        resetProxyCredentialsCache();
    }
    void TearDown() override {
        setPanelCatalogLanguage(kLanguageRussian);
        resetProxyCredentialsCache();
    }
    // Through the proxy to the peer's /status/200: as a plain HTTP request,
    // or through a tunnel to the HTTPS peer.
    Bytes fetchThroughProxy(bool https = false) {
        if (!tlsPeer_) {
            std::filesystem::create_directories(work_.path() + "/pki");
            nettest::makeTestPki(work_.path() + "/pki", 1);
            tlsPeer_ = std::make_unique<nettest::HttpPeer>(
                work_.path(), work_.path() + "/pki/leaf.crt", work_.path() + "/pki/leaf.key");
        }
        curl::Client client("127.0.0.1", https ? tlsPeer_->port() : peer_.port(),
                            https ? curl::kUnverifiedHttps : curl::kPlainHttp);
        return performWithProxyAuth(client, ProxyInfo{"127.0.0.1", proxy_.port(), "", ""},
                                    {false, "status/200", "", ""}, "QSCP-006111", {}, 10, ui_);
    }

    testsupport::ScopedHome home_;
    // No keyring in these tests: a remembered password lasts for the process.
    testsupport::ScopedEnvironment bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"};
    testsupport::TemporaryFolder work_;
    nettest::HttpPeer peer_{work_.path()};
    nettest::TinyProxy proxy_{work_.path(), "proxyuser", "s3cret"};
    std::unique_ptr<nettest::HttpPeer> tlsPeer_;
    std::shared_ptr<ScriptedDesktop> desktop_ = std::make_shared<ScriptedDesktop>();
    TransferUi ui_{desktop_, nullptr};
};

TEST_F(TransferIntegration, ProxyCredentialsArePromptedOnceAndRetried) {
    using Answer = ScriptedDesktop::CredentialAnswer;
    // tinyproxy answers wrong credentials with 401 rather than 407, so the
    // refused stored credentials are tried through a tunnel, where any
    // refusal fails the transfer: a failed first attempt through a proxy
    // counts as a demand for credentials, a failed second one passes on.
    struct Case {
        const char* name;
        bool https;
        std::string cachedUser, cachedPassword;
        std::optional<Answer> answer;
        const char* error;  // null: the second attempt succeeds; "": curl::Error
        std::string userAfter, passwordAfter;
    };
    const Case cases[] = {
        {"nothing stored", false, "", "", Answer{"proxyuser", "s3cret", false}, nullptr,
         "proxyuser", "s3cret"},
        {"stored refused, typed right", true, "proxyuser", "old",
         Answer{"proxyuser", "s3cret", false}, nullptr, "proxyuser", "s3cret"},
        {"stored refused, typed wrong", true, "proxyuser", "old",
         Answer{"proxyuser", "nope", false}, "", "proxyuser", "nope"},
        {"prompt cancelled", false, "", "", std::nullopt, kProxyRefused, "", ""},
    };
    for (const Case& c : cases) {
        resetProxyCredentialsCache();
        ProxyCredentials(false).store(c.cachedUser, c.cachedPassword, false);
        auto desktop = std::make_shared<ScriptedDesktop>();
        desktop->queueCredentials(c.answer);
        ui_.desktop = desktop;
        if (c.error == nullptr) {
            EXPECT_EQ(testsupport::bytesOf("status"), fetchThroughProxy(c.https)) << c.name;
        } else if (*c.error == '\0') {
            EXPECT_THROW(fetchThroughProxy(c.https), curl::Error) << c.name;
        } else {
            try {
                fetchThroughProxy(c.https);
                ADD_FAILURE() << c.name << ": no error";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), c.error) << c.name;
            }
        }
        EXPECT_EQ(desktop->credentialPrompts(),
                  std::vector<std::string>{"The proxy 127.0.0.1 requires a username and password"})
            << c.name;
        const ProxyCredentials after(false);
        EXPECT_EQ(after.user(), c.userAfter) << c.name;
        EXPECT_EQ(after.password(), c.passwordAfter) << c.name;
    }
    // Credentials that work need no prompt on the next request.
    auto desktop = std::make_shared<ScriptedDesktop>();
    ui_.desktop = desktop;
    ProxyCredentials(false).store("proxyuser", "s3cret", false);
    fetchThroughProxy();
    EXPECT_TRUE(desktop->credentialPrompts().empty());
}

TEST_F(TransferIntegration, WithoutProxyAStatusFailsWithoutPromptAndCancelIsReported) {
    curl::Client client("127.0.0.1", peer_.port(), curl::kPlainHttp);
    try {
        performWithProxyAuth(client, {}, {false, "status/407", "", ""}, "QSCP-006112", {}, 10, ui_);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Can't download update.\nHTTP Response Status 407: proxy authentication "
                     "required");
    }
    EXPECT_TRUE(desktop_->credentialPrompts().empty());

    // The progress dialog follows the transfer; Cancel there ends it as the
    // user's decision, not as a transfer failure.
    auto record = std::make_shared<MonitorRecord>();
    ui_.openMonitor = [record](const TransferProgress&) -> std::unique_ptr<TransferMonitor> {
        return std::make_unique<ScriptedMonitor>(record);
    };
    const std::string big(2 * 1024 * 1024, 'x');
    const curl::Request upload{true, "echo", "", big};
    const TransferProgress shown{"Installing update", true, false};
    EXPECT_EQ(performWithProgress(client, upload, shown, {}, "", "", 10, ui_), 200);
    EXPECT_EQ(record->opened, 1);
    EXPECT_GT(record->updates, 0);
    record->cancelAfter = 0;
    record->updates = 0;
    EXPECT_THROW(performWithProgress(client, upload, shown, {}, "", "", 10, ui_),
                 UserCanceledOperation);
    EXPECT_EQ(record->opened, 2);
    EXPECT_EQ(record->closed, 1);
    // Without a text no dialog opens.
    EXPECT_EQ(performWithProgress(client, upload, {}, {}, "", "", 10, ui_), 200);
    EXPECT_EQ(record->opened, 2);
}

}  // namespace

}  // namespace transfer_integration_test
