// A page signs through the running host: session, key store, key, then a
// detached CMS over HTTPS, with the fixture key-store file, the password
// typed from an answers file, and OpenSSL with its GOST engine as the judge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "host/integration/host_requests.h"
#include "host/integration/running_host.h"
#include "signer/ui/sealed_path.h"
#include "tests/support/fixture_key_store.h"

namespace {

namespace fs = std::filesystem;
using hosttest::post;
using hosttest::RunningHost;
using nlohmann::json;
using testsupport::FixtureKeyStore;
using testsupport::shellQuoted;

class HostSigningIntegration : public ::testing::Test {
protected:
    // The seal is made before the host starts: the first seal writes the
    // installation's seal keys into the settings file the host then reads.
    void SetUp() override {
        store_ = std::make_unique<FixtureKeyStore>(folder_);
        sealedStorePath_ = encryptPath(store_->storePath().string(), hosttest::kPageOrigin);
        host_.start();
        std::ofstream(host_.hostFolder() / "prompt-answers.json")
            << json::array({FixtureKeyStore::kPassword}).dump();
    }

    // A call in the open session; its reply, which must not be an error.
    json call(const std::string& route, const json& params) const {
        const auto reply =
            post(host_, route, json{{"params", params}, {"sessionId", sessionId_}}.dump());
        EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
        const json body = json::parse(reply.body, nullptr, false);
        EXPECT_FALSE(body.contains("error")) << route << ": " << reply.body;
        return body;
    }

    // Opens a session on the fixture key, signs content detached and has
    // OpenSSL check the result against it.
    void signAndVerify(const Bytes& content) {
        // A session opened without "isUMarv" signs in the legacy layout (no
        // issuer, no certificate), which OpenSSL cannot match to its signer.
        const json opened = call("/v1/session/open", {{"isUMarv", false}});
        ASSERT_TRUE(opened["sessionId"].is_string()) << opened.dump();
        sessionId_ = opened["sessionId"].get<std::string>();
        call("/v1/keystores/current/set", {{"type", 1}, {"id", sealedStorePath_}});
        call("/v1/keys/current/set", {{"keyAlias", FixtureKeyStore::kAlias}});

        const json signed_ =
            call("/v1/key/sign", {{"dataForSign", utils::toHex(content)}, {"attached", false}});
        ASSERT_TRUE(signed_["result"].is_string()) << signed_.dump().substr(0, 400);
        EXPECT_EQ(signed_["sessionId"], sessionId_);

        testsupport::writeFile(folder_ / "content.bin", content);
        testsupport::writeFile(folder_ / "signature.p7s",
                               utils::fromHex(signed_["result"].get<std::string>()));
        const auto verified = testsupport::runCommand(
            "OPENSSL_CONF=/dev/null openssl cms -verify -engine gost -binary -inform DER -in " +
            shellQuoted(folder_ / "signature.p7s") + " -content " +
            shellQuoted(folder_ / "content.bin") + " -CAfile " +
            shellQuoted(store_->certificatePath()) + " -out " + shellQuoted(folder_ / "out.bin") +
            " 2>&1");
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        EXPECT_NE(verified.output.find("Verification successful"), std::string::npos)
            << verified.output;
        EXPECT_TRUE(testsupport::readFile(folder_ / "out.bin") == content);
    }

    RunningHost host_{QUOLT_SCRIPTED_SIGNER};
    fs::path folder_ = host_.root() / "keys";
    std::unique_ptr<FixtureKeyStore> store_;
    std::string sealedStorePath_;
    std::string sessionId_;
};

TEST_F(HostSigningIntegration, DetachedCmsFromThePagesRoadPassesOpenSsl) {
    signAndVerify(testsupport::bytesOf("Платёжное поручение № 18 от 02.02.2026"));
}

// A body beyond nginx's memory buffer is spooled to a file, which the host
// reads in place; one beyond the size limit is refused and the worker goes on.
TEST_F(HostSigningIntegration, LargeDocumentsSignFromTheSpooledBodyAndTooLargeOnesAreRefused) {
    Bytes content(3 * 1024 * 1024 + 5);
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    }
    signAndVerify(content);

    const auto refused = hosttest::curl(host_,
                                        std::string("-H 'Origin: ") + hosttest::kPageOrigin +
                                            "' -H 'Content-Type: application/json' -H "
                                            "'Content-Length: 600000000' --data-binary '{}'",
                                        "/v1/session/open");
    EXPECT_EQ(refused.status, 413);
    const json opened = call("/v1/session/open", {{"isUMarv", false}});
    EXPECT_TRUE(opened["sessionId"].is_string()) << opened.dump();
}

}  // namespace
