// The x509 commands as a page reaches them, with the fixture key-store file:
// its signatures checked by OpenSSL with its GOST engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signer/provider/crypto_provider.h"
#include "signer/testing/fixture_store_session.h"

namespace x509_commands_integration_test {

namespace {

using nlohmann::json;

class X509CommandsIntegration : public FixtureStoreSession {
protected:
    void SetUp() override {
        FixtureStoreSession::SetUp();
        content_ = testsupport::bytesOf("Платёжное поручение № 18");
        write("content.bin", content_);
        certId_ = giveTheKeyItsCertificate();
    }

    // The file keeps the key's certificate, so that the signatures name
    // their signer the way OpenSSL looks for it. The certificate's id.
    std::string giveTheKeyItsCertificate() const {
        const auto provider = createCryptoProvider();
        provider->selectKeyStore(1, storePath(), false);
        provider->setKey(kAlias);
        const std::string password = kPassword;
        provider->setKeyPassword(std::u16string(password.begin(), password.end()));
        return utils::toHex(provider->importCertificate(read("certificate.pem"), 1));
    }

    json signRequest(const std::string& storeId, const std::string& format) const {
        const auto encode = [&](const Bytes& bytes) {
            return format == "hex" ? utils::toHex(bytes) : utils::base64Encode(bytes);
        };
        return {{"route", "/x509/sign"},
                {"params",
                 {{"keyStoreType", 1},
                  {"keyStoreId", storeId},
                  {"certId", certId_},
                  {"format", format},
                  {"groupDataForSign",
                   {{{"dataForSign", encode(content_)}, {"attached", true}},
                    {{"dataForSign", encode(content_)}}}}}}};
    }

    void expectVerifies(const Bytes& cms, bool attached) const {
        expectCmsVerifies(cms, attached, content_);
    }

    Bytes content_;
    std::string certId_;
};

TEST_F(X509CommandsIntegration, SignsInAStoreTheSessionHasNotSelected) {
    const std::string sealed = encryptPath(storePath(), kOrigin);
    const auto replies = runInSession({
        signRequest(sealed, "hex"),
        signRequest(sealed, "base64"),
        // A key-store file is named by its sealed path only.
        signRequest(storePath(), "hex"),
        // Last: its text result would stand in for the session id.
        {{"route", "/x509/authenticate"},
         {"params",
          {{"keyStoreType", 1},
           {"keyStoreId", sealed},
           {"certId", certId_},
           {"challenge", utils::toHex(content_)}}}},
    });
    ASSERT_EQ(replies.size(), 4u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string format = i == 0 ? "hex" : "base64";
        SCOPED_TRACE(format);
        ASSERT_EQ(code(replies[i]), 0) << replies[i].dump();
        ASSERT_EQ(replies[i]["result"].size(), 2u);
        for (size_t item = 0; item < 2; ++item) {
            const std::string text = replies[i]["result"][item];
            expectVerifies(format == "hex" ? utils::fromHex(text) : utils::base64Decode(text),
                           item == 0);
        }
    }
    EXPECT_EQ(code(replies[2]), 203) << replies[2].dump();

    // The challenge is signed with 16 random bytes after it.
    ASSERT_EQ(code(replies[3]), 0) << replies[3].dump();
    write("signature.p7s", utils::fromHex(replies[3]["result"].get<std::string>()));
    const auto verified =
        openssl("cms -verify -engine gost -binary -inform DER -in " + path("signature.p7s") +
                " -CAfile " + path("certificate.pem") + " -out " + path("verified.bin"));
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    const Bytes signedContent = read("verified.bin");
    ASSERT_EQ(signedContent.size(), content_.size() + 16);
    EXPECT_EQ(Bytes(signedContent.begin(), signedContent.begin() + content_.size()), content_);
}

TEST_F(X509CommandsIntegration, ListingAndSigningKeepTheSessionsStoreAndKey) {
    const auto replies = runInSession({
        selectStore(),
        selectKey(),
        {{"route", "/x509/list"}, {"params", json::object()}},
        {{"route", "/x509/list"}, {"params", {{"cryptoType", "vipnet"}, {"format", "base64"}}}},
        {{"route", "/certificates/list"}, {"params", json::object()}},
        signRequest(encryptPath(storePath(), kOrigin), "hex"),
        {{"route", "/key/groupsign"},
         {"params", {{"groupDataForSign", {{{"dataForSign", utils::toHex(content_)}}}}}}},
    });
    ASSERT_EQ(replies.size(), 7u);
    for (const json& reply : replies) {
        ASSERT_EQ(code(reply), 0) << reply.dump();
    }
    // No token, CSP container or device is on this machine; key-store files
    // are not among the kinds the listing walks.
    EXPECT_EQ(replies[2]["result"], json::array());
    EXPECT_EQ(replies[3]["result"], json::array());
    // The session's store and key are still current after each x509 command.
    ASSERT_EQ(replies[4]["result"].size(), 1u);
    EXPECT_EQ(replies[4]["result"][0]["certId"], certId_);
    ASSERT_EQ(replies[6]["result"].size(), 1u);
    expectVerifies(utils::fromHex(replies[6]["result"][0].get<std::string>()), false);
}

}  // namespace

}  // namespace x509_commands_integration_test
