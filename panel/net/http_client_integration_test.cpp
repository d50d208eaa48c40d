// The HTTP client against local servers: the Python peer over HTTP and over
// HTTPS with certificates of a test PKI whose root alone is trusted (through
// SSL_CERT_FILE); an issuer server hands out the intermediate and the roots.
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "panel/net/http_client.h"
#include "tests/panel/support/http_peer_fixture.h"
#include "tests/support/test_support.h"

namespace http_client_integration_test {

namespace {

std::string textOf(const std::string& path) {
    const Bytes bytes = testsupport::readFile(path);
    return {bytes.begin(), bytes.end()};
}

class HttpClientIntegration : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work_ = std::make_unique<testsupport::TemporaryFolder>();
        std::filesystem::create_directories(pki());
        issuers_ = std::make_unique<nettest::HttpPeer>(work_->path(), "", "", pki());
        nettest::makeTestPki(pki(), issuers_->port());
        plain_ = std::make_unique<nettest::HttpPeer>(work_->path());
        // The server sends its leaf alone: the intermediate must be fetched.
        leafOnly_ = std::make_unique<nettest::HttpPeer>(work_->path(), pki() + "/leaf.crt",
                                                        pki() + "/leaf.key");
        untrusted_ = std::make_unique<nettest::HttpPeer>(work_->path(), pki() + "/evilleaf.crt",
                                                         pki() + "/evilleaf.key");
    }
    static void TearDownTestSuite() {
        untrusted_.reset();
        leafOnly_.reset();
        plain_.reset();
        issuers_.reset();
        work_.reset();
    }
    static std::string pki() { return work_->path() + "/pki"; }

    void SetUp() override { std::filesystem::create_directories(temp_.path()); }

    static nlohmann::json echo(curl::Client& client, const curl::Request& request) {
        EXPECT_EQ(client.perform(request, nullptr, nullptr, {}, "", "", 10), 200);
        const Bytes body = client.body();
        return nlohmann::json::parse(body.begin(), body.end());
    }
    // The request headers the peer saw, without those libcurl adds itself.
    static std::vector<std::string> extraHeaders(const nlohmann::json& seen) {
        std::vector<std::string> names;
        for (const auto& header : seen["headers"]) {
            const std::string name = header[0];
            if (name != "Host" && name != "Accept" && name != "Content-Length" &&
                name != "Content-Type") {
                names.push_back(name + ":" + header[1].get<std::string>());
            }
        }
        return names;
    }
    std::vector<std::string> temporaryFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
            names.push_back(entry.path().string());
        }
        return names;
    }

    static inline std::unique_ptr<testsupport::TemporaryFolder> work_;
    static inline std::unique_ptr<nettest::HttpPeer> issuers_, plain_, leafOnly_, untrusted_;
    testsupport::TemporaryFolder temp_;
    testsupport::ScopedEnvironment tmpdir_{"TMPDIR", temp_.path()};
    testsupport::ScopedEnvironment roots_{"SSL_CERT_FILE", pki() + "/trusted.pem"};
};

TEST_F(HttpClientIntegration, SendsTheHeaderLinesAndThePostBodyOnly) {
    curl::Client client("127.0.0.1", plain_->port(), curl::kPlainHttp);
    struct Case {
        const char* headers;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"", {}},
        {"Origin:unit-http", {"Origin:unit-http"}},
        {"A: 1\n\nB: 2\n", {"A:1", "B:2"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extraHeaders(echo(client, {false, "echo", c.headers, ""})), c.expected)
            << c.headers;
    }
    // A GET sends no body even when the request holds one; a POST sends it.
    const auto get = echo(client, {false, "echo", "", "ignored"});
    EXPECT_EQ(get["method"], "GET");
    EXPECT_EQ(get["body"], "");
    const auto post = echo(client, {true, "echo", "", "{\"params\":{}}"});
    EXPECT_EQ(post["method"], "POST");
    EXPECT_EQ(post["body"], "{\"params\":{}}");
    const auto getAgain = echo(client, {false, "echo", "", ""});
    EXPECT_EQ(getAgain["method"], "GET");

    // A malformed line fails before anything is sent.
    ASSERT_EQ(client.perform({false, "requests", "", ""}, nullptr, nullptr, {}, "", "", 10), 200);
    const Bytes before = client.body();
    EXPECT_THROW(
        client.perform({false, "echo", "A: 1\nbroken", ""}, nullptr, nullptr, {}, "", "", 10),
        std::invalid_argument);
    ASSERT_EQ(client.perform({false, "requests", "", ""}, nullptr, nullptr, {}, "", "", 10), 200);
    EXPECT_EQ(client.body(), before);
}

TEST_F(HttpClientIntegration, StatusesRedirectsAndFailures) {
    curl::Client client("127.0.0.1", plain_->port(), curl::kPlainHttp);
    struct Case {
        const char* path;
        int expectedStatus;  // 0: the transfer fails
    };
    const Case cases[] = {
        {"status/404", 404}, {"status/503", 503}, {"redirect/5", 200},
        {"redirect/6", 0},   {"to-ftp", 0},
    };
    for (const Case& c : cases) {
        if (c.expectedStatus == 0) {
            try {
                client.perform({false, c.path, "", ""}, nullptr, nullptr, {}, "", "", 10);
                ADD_FAILURE() << c.path << " did not fail";
            } catch (const curl::Error& error) {
                EXPECT_NE(error.code(), 0);
                EXPECT_NE(std::string(error.what())
                              .find("http://127.0.0.1:" + std::to_string(plain_->port())),
                          std::string::npos)
                    << error.what();
            }
            EXPECT_EQ(client.status(), 0) << c.path;
        } else {
            EXPECT_EQ(client.perform({false, c.path, "", ""}, nullptr, nullptr, {}, "", "", 10),
                      c.expectedStatus)
                << c.path;
            EXPECT_EQ(client.status(), c.expectedStatus);
        }
    }
}

// Which servers each trust set-up reaches, and that the bundle file holds
// the roots only, is private, and is gone with its client.
TEST_F(HttpClientIntegration, VerifiesThroughFetchedIntermediatesButNeverTrustsThem) {
    struct Case {
        const char* name;
        int32_t port;
        int32_t mode;
        bool fetch;
        bool reaches;
    };
    const Case cases[] = {
        {"leaf only, no fetch", leafOnly_->port(), curl::kVerifiedHttps, false, false},
        {"leaf only, fetched", leafOnly_->port(), curl::kVerifiedHttps, true, true},
        {"untrusted root, fetched", untrusted_->port(), curl::kVerifiedHttps, true, false},
        {"untrusted root, unverified", untrusted_->port(), curl::kUnverifiedHttps, false, true},
    };
    const std::string intermediate = textOf(pki() + "/inter.crt");
    const std::string untrustedRoot = textOf(pki() + "/evilroot.crt");
    const std::string root = textOf(pki() + "/root.crt");
    for (const Case& c : cases) {
        std::string bundle;
        {
            curl::Client client("127.0.0.1", c.port, c.mode, c.fetch, "# initial\n");
            if (c.mode == curl::kVerifiedHttps) {
                ASSERT_FALSE(client.bundlePath().empty()) << c.name;
                struct stat info {};
                ASSERT_EQ(::stat(client.bundlePath().c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
                bundle = textOf(client.bundlePath());
            } else {
                EXPECT_TRUE(client.bundlePath().empty()) << c.name;
                EXPECT_TRUE(temporaryFiles().empty()) << c.name;
            }
            if (c.reaches) {
                EXPECT_EQ(
                    client.perform({false, "status/200", "", ""}, nullptr, nullptr, {}, "", "", 10),
                    200)
                    << c.name;
            } else {
                EXPECT_THROW(
                    client.perform({false, "status/200", "", ""}, nullptr, nullptr, {}, "", "", 10),
                    curl::Error)
                    << c.name;
            }
        }
        EXPECT_TRUE(temporaryFiles().empty()) << c.name << ": a bundle file was left";
        if (c.mode == curl::kVerifiedHttps) {
            const std::string heading = c.fetch ? "\n##\n## Bundle of CA Intermediate\n##\n" : "";
            EXPECT_EQ(bundle.rfind("# initial\n" + heading +
                                       "\n##\n## Bundle of Root Certificates"
                                       "\n##\n\n" +
                                       root + "\n==================\n",
                                   0),
                      0u)
                << c.name << ":\n"
                << bundle;
            EXPECT_EQ(bundle.find(intermediate), std::string::npos) << c.name;
            EXPECT_EQ(bundle.find(untrustedRoot), std::string::npos) << c.name;
        }
    }
}

// The peer tells it listens through a pipe: a peer that dies first (here on a
// certificate that is not there) fails the set-up at once, with its error.
TEST(HttpPeerIntegration, APeerThatDiesBeforeListeningFailsWithItsError) {
    const testsupport::TemporaryFolder work;
    try {
        nettest::HttpPeer peer(work.path(), work.path() + "/absent.crt",
                               work.path() + "/absent.key");
        FAIL() << "the peer started on port " << peer.port();
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("the HTTP peer did not start: ", 0), 0u) << message;
        EXPECT_NE(message.find("FileNotFoundError"), std::string::npos) << message;
    }
}

}  // namespace

}  // namespace http_client_integration_test
