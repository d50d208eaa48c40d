// The Kamvo module as a page reaches it through the signing library: the
// module in the host folder, the simulated Kamvo card in a vpcd reader, and
// the tests' own PC/SC service, which the test restarts between requests.

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "signer/commands/transmit.h"
#include "signer/testing/host_folder_fixture.h"
#include "tests/cards/kamvo_card.h"
#include "tests/cards/pcscd_service.h"
#include "tests/cards/vpcd_client.h"
#include "tests/support/gost_test_pki.h"
#include "tests/support/test_support.h"

namespace kamvo_transmit_test {

namespace {

using nlohmann::json;

constexpr const char* kOrigin = "https://www.bank.test";

class KamvoTransmitIntegration : public HostFolderTest {
protected:
    void SetUp() override {
        HostFolderTest::SetUp();
        std::filesystem::copy_file(std::string(QUOLT_KAMVO_MODULE_DIR) + "/libpkcs11-kamvo.so",
                                   hostFolder() + "/libpkcs11-kamvo.so");
        reader_ = service().readerName(service().firstPort());
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        insertCard();
    }
    void TearDown() override {
        client_.remove();
        EXPECT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        HostFolderTest::TearDown();
    }

    static cards::PcscdService& service() { return cards::PcscdService::instance(); }

    void insertCard() {
        client_.insert();
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, true)) << client_.lastError();
    }

    // One request in the process's signing library: the error code and the
    // result.
    static std::pair<int, json> call(const std::string& route, const json& params,
                                     const std::string& sessionId) {
        TransmitRequest request;
        request.route = route;
        request.params = params;
        request.sessionId = sessionId;
        request.origin = kOrigin;
        TransmitResponse response;
        transmit(&request, &response);
        return {response.error.code(), response.result};
    }

    cards::KamvoCard card_;
    cards::VpcdClient client_{card_, service().firstPort()};
    std::string reader_;
};

// A restart of the PC/SC service between two requests (an upgrade, a crash,
// a reader plugged in) costs no request: each route that the module answers
// gives the same answer after it as before.
TEST_F(KamvoTransmitIntegration, APcscdRestartCostsNoRequest) {
    const testsupport::GostTestPki pki("gost2012_256");
    const auto converted = testsupport::runCommand(
        "OPENSSL_CONF=/dev/null openssl req -in " + testsupport::shellQuoted(pki.path("ee.csr")) +
        " -outform DER -out " + testsupport::shellQuoted(pki.path("ee.csr.der")) + " 2>&1");
    ASSERT_EQ(converted.exitCode, 0) << converted.output;
    const auto hexOf = [&](const std::string& name) { return utils::toHex(pki.der(name)); };
    const struct {
        const char* route;
        json params;
    } routes[] = {
        {"/certificate/verify",
         {{"certificateChain", {hexOf("ee"), hexOf("inter")}},
          {"trustedCertificates", {hexOf("root")}},
          {"crls", {utils::toHex(pki.crl("root")), utils::toHex(pki.crl("inter"))}}}},
        {"/pkcs10/verify",
         {{"certificateRequest", utils::toHex(testsupport::readFile(pki.path("ee.csr.der")))}}},
    };

    const auto [opened, session] = call("/session/open", {{"isUMarv", false}}, "");
    ASSERT_EQ(opened, 0) << session.dump();
    const std::string sessionId = session.get<std::string>();
    std::vector<json> before;
    for (const auto& route : routes) {
        const auto [code, result] = call(route.route, route.params, sessionId);
        ASSERT_EQ(code, 0) << route.route << ": " << result.dump();
        before.push_back(result);
    }

    // The next request of each route arrives while the service is down and
    // is answered once the new one is up.
    for (size_t i = 0; i < std::size(routes); ++i) {
        SCOPED_TRACE(routes[i].route);
        std::pair<int, json> during{-1, json()};
        std::jthread request;
        const bool restarted = service().restart([&] {
            request =
                std::jthread([&] { during = call(routes[i].route, routes[i].params, sessionId); });
        });
        if (request.joinable()) {
            request.join();
        }
        if (!restarted) {
            GTEST_SKIP() << "skip condition pcscd-not-started-by-the-tests: pcscd was not started "
                            "by the tests";
        }
        EXPECT_EQ(during.first, 0) << during.second.dump();
        EXPECT_EQ(during.second, before[i]);
    }

    // And with the card back in its reader on the new service, the same.
    client_.remove();
    insertCard();
    for (size_t i = 0; i < std::size(routes); ++i) {
        SCOPED_TRACE(routes[i].route);
        const auto [code, result] = call(routes[i].route, routes[i].params, sessionId);
        EXPECT_EQ(code, 0) << result.dump();
        EXPECT_EQ(result, before[i]);
    }
}

}  // namespace

}  // namespace kamvo_transmit_test
