// The Zembra device as a page reaches it: the simulated device in a vpcd
// reader, the device's module in the host folder, our Crypto-COM library
// beside the test copy of the signing library in a qs-transmit process, and
// OpenSSL with its GOST engine checking the signature.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "pki/cms_signed_data.h"
#include "signer/commands/fixture_store_session.h"
#include "tests/cards/pcscd_service.h"
#include "tests/cards/vpcd_client.h"
#include "tests/cards/zembra_card.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;

constexpr const char* kZembraId = "19-08-87-43";
// The device PIN and the key password alike: the one answer of every prompt.
constexpr const char* kSecret = "zembra secret";

json route(const std::string& path, const json& params = json::object()) {
    return {{"route", path}, {"params", params}};
}

class ZembraTransmitIntegration : public FixtureStoreSession {
protected:
    void SetUp() override {
        FixtureStoreSession::SetUp();
        const std::filesystem::path ccom(QUOLT_CCOM_BUILD_DIR);
        stageSigner({{ccom / "ccom35" / "libccom.so", "libccom.so"},
                     {ccom / "libscbrng.so", "libscbrng.so"}});
        std::filesystem::copy_file(std::string(QUOLT_ZEMBRA_MODULE_DIR) + "/libzembra-pkcs.so",
                                   hostFolder() + "/libzembra-pkcs.so");
        card_.setDevicePin(Bytes(kSecret, kSecret + std::char_traits<char>::length(kSecret)));
        reader_ = cards::PcscdService::instance().readerName(client_.port());
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        client_.insert();
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, true)) << client_.lastError();
    }
    void TearDown() override {
        client_.remove();
        EXPECT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        FixtureStoreSession::TearDown();
    }

    cards::ZembraCard card_;
    cards::VpcdClient client_{card_};
    std::string reader_;
};

TEST_F(ZembraTransmitIntegration, DeviceIsListedAndItsKeySigns) {
    const Bytes content = testsupport::bytesOf("signed with a key on the Zembra");
    const auto replies = runInSession(
        {
            route("/keystores/list", {{"type", 3}}),
            route("/cryptotypes/list"),
            route("/keystores/current/set", {{"type", 3}, {"id", kZembraId}}),
            route("/keys/create", {{"keyAlias", "zembra key"},
                                   {"systemId", 0},
                                   {"oid", "1.2.643.2.2.35.1"},
                                   {"signAlgorithmOid", "1.2.643.7.1.1.3.2"}}),
            route("/key/public/get", {{"publicKeyFormat", "spki"}, {"format", "base64"}}),
            route("/key/sign", {{"dataForSign", utils::toHex(content)}}),
        },
        json::array({kSecret, kSecret, kSecret, kSecret, kSecret, kSecret}));
    ASSERT_EQ(code(replies[0]), 0) << replies[0].dump();
    bool listed = false;
    for (const auto& store : replies[0]["result"]) {
        listed = listed || store["id"] == kZembraId;
    }
    EXPECT_TRUE(listed) << replies[0].dump();
    ASSERT_EQ(code(replies[1]), 0) << replies[1].dump();
    EXPECT_NE(replies[1].dump().find("\"qzm\""), std::string::npos) << replies[1].dump();
    for (size_t i = 2; i < replies.size(); ++i) {
        ASSERT_EQ(code(replies[i]), 0) << i << " " << replies[i].dump();
    }

    // The signer's signature checks over the signed attributes with the
    // key's public key, and the attributes carry the content's digest.
    write("public.der", utils::base64Decode(replies[4]["result"].get<std::string>()));
    const SignedData signedData(utils::fromHex(replies[5]["result"].get<std::string>()), 1);
    const SignerInfo signer = signedData.signerInfos().at(0);
    write("attributes.der", signer.signedAttributes().encode());
    write("signer.sig", signer.signature(true));
    write("content.bin", content);
    const auto verified =
        openssl("dgst -engine gost -md_gost12_256 -keyform DER -verify " + path("public.der") +
                " -signature " + path("signer.sig") + " " + path("attributes.der"));
    EXPECT_NE(verified.output.find("Verified OK"), std::string::npos) << verified.output;
    const auto digest = openssl("dgst -engine gost -md_gost12_256 -binary -out " +
                                path("digest.bin") + " " + path("content.bin"));
    ASSERT_EQ(digest.exitCode, 0) << digest.output;
    EXPECT_EQ(signer.messageDigest(), read("digest.bin"));
    EXPECT_FALSE(card_.devicePinSessionOpen());
}

}  // namespace
