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
#include "signer/testing/fixture_store_session.h"
#include "tests/cards/pcscd_service.h"
#include "tests/cards/vpcd_client.h"
#include "tests/cards/zembra_card.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;

// The listing must report exactly this id, and both sessions select the store by it.
constexpr const char* kZembraId = "19-08-87-43";
// The device PIN and the key password alike: the one answer of every prompt.
constexpr const char* kSecret = "zembra secret";

// The inner braces are pairs that start with a string, so nlohmann::json builds an object, not an
// array. A route without parameters still carries an empty object: route("/cryptotypes/list")
// gives {"params":{},"route":"/cryptotypes/list"}.
json route(const std::string& path, const json& params = json::object()) {
    return {{"route", path}, {"params", params}};
}

class ZembraTransmitIntegration : public FixtureStoreSession {
protected:
    // The libraries and the PIN are in place before the card is inserted, so no session can meet a
    // half-prepared device.
    void SetUp() override {
        FixtureStoreSession::SetUp();
        const std::filesystem::path ccom(QUOLT_CCOM_BUILD_DIR);
        stageSigner({{ccom / "ccom35" / "libccom.so", "libccom.so"},
                     {ccom / "libscbrng.so", "libscbrng.so"}});
        // copy_file throws if the target already exists, so the host folder must not hold the
        // module yet.
        std::filesystem::copy_file(std::string(QUOLT_ZEMBRA_MODULE_DIR) + "/libzembra-pkcs.so",
                                   hostFolder() + "/libzembra-pkcs.so");
        // The length leaves out the terminating zero, so the PIN is the 13 bytes of the text
        // alone.
        card_.setDevicePin(Bytes(kSecret, kSecret + std::char_traits<char>::length(kSecret)));
        reader_ = cards::PcscdService::instance().readerName(client_.port());
        // An empty reader is awaited first; otherwise a card left from an earlier test could pass
        // for the one inserted below.
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        client_.insert();
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, true)) << client_.lastError();
    }
    // The removal check is an EXPECT so that the base class still cleans up when it fails.
    void TearDown() override {
        client_.remove();
        EXPECT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        FixtureStoreSession::TearDown();
    }

    cards::ZembraCard card_;
    // Declared after card_ because it is built from it: members are constructed in this order and
    // destroyed in reverse, so the client never outlives its card.
    cards::VpcdClient client_{card_, cards::PcscdService::instance().firstPort()};
    std::string reader_;
};

TEST_F(ZembraTransmitIntegration, DeviceIsListedAndItsCertifiedKeySignsForOpenSsl) {
    // All entries are equal, so the order in which prompts appear does not matter.
    const json answers = json::array({kSecret, kSecret, kSecret, kSecret, kSecret, kSecret});
    // Answers are read by position: made[0] is the store list, made[1] the crypto types and
    // made[4] the public key. A route added in front shifts these indices.
    const auto made = runInSession(
        {
            route("/keystores/list", {{"type", 3}}),
            route("/cryptotypes/list"),
            route("/keystores/current/set", {{"type", 3}, {"id", kZembraId}}),
            route("/keys/create", {{"keyAlias", "zembra key"},
                                   {"systemId", 0},
                                   {"oid", "1.2.643.2.2.35.1"},
                                   {"signAlgorithmOid", "1.2.643.7.1.1.3.2"}}),
            route("/key/public/get", {{"publicKeyFormat", "spki"}, {"format", "base64"}}),
        },
        answers);
    ASSERT_EQ(code(made[0]), 0) << made[0].dump();
    // Other stores may be listed too; one match is enough.
    bool listed = false;
    for (const auto& store : made[0]["result"]) {
        listed = listed || store["id"] == kZembraId;
    }
    EXPECT_TRUE(listed) << made[0].dump();
    ASSERT_EQ(code(made[1]), 0) << made[1].dump();
    // The quotes are part of the search, so a longer name that merely contains these letters does
    // not match.
    EXPECT_NE(made[1].dump().find("\"qzm\""), std::string::npos) << made[1].dump();
    // Starts at 2 because the first two answers are checked above. The fatal assertion also keeps
    // made[4] from being read after a failure.
    for (size_t i = 2; i < made.size(); ++i) {
        ASSERT_EQ(code(made[i]), 0) << i << " " << made[i].dump();
    }

    // The test CA certifies the key as OpenSSL reads its public key (the
    // store makes no requests for these keys).
    write("public.der", utils::base64Decode(made[4]["result"].get<std::string>()));
    // Four steps joined by &&, so the first failure ends the chain and gives the exit code: make
    // the CA key, self-sign its certificate, turn the device's public key from DER into PEM, and
    // issue the user certificate. -force_pubkey puts the device's key into that certificate
    // without needing its private half. An OPENSSL_CONF assignment covers one command only, hence
    // its repetition.
    const auto issued = openssl(
        "genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out " + path("ca.key") +
        " 2>&1 && OPENSSL_CONF=/dev/null openssl req -engine gost -x509 -new -key " +
        path("ca.key") + " -subj /CN=QUOLT-test-CA -days 30 -out " + path("certificate.pem") +
        " 2>&1 && OPENSSL_CONF=/dev/null openssl pkey -engine gost -pubin -inform DER -in " +
        path("public.der") + " -out " + path("public.pem") +
        " 2>&1 && OPENSSL_CONF=/dev/null openssl x509 -engine gost -new -force_pubkey " +
        path("public.pem") + " -subj /CN=zembra-user -CA " + path("certificate.pem") + " -CAkey " +
        path("ca.key") + " -set_serial 0x0801 -days 30 -out " + path("user.pem"));
    ASSERT_EQ(issued.exitCode, 0) << issued.output;

    const Bytes content = testsupport::bytesOf("signed with a key on the Zembra");
    // A second session selects the store and key afresh, so the key has to be found again by its
    // alias. The certificate is imported before the signing route runs.
    const auto used = runInSession(
        {
            route("/keystores/current/set", {{"type", 3}, {"id", kZembraId}}),
            route("/keys/current/set", {{"keyAlias", "zembra key"}}),
            route("/certificate/import",
                  {{"format", "base64"}, {"x509", utils::base64Encode(read("user.pem"))}}),
            route("/key/sign", {{"dataForSign", utils::toHex(content)}}),
        },
        answers);
    for (size_t i = 0; i < used.size(); ++i) {
        ASSERT_EQ(code(used[i]), 0) << i << ": " << used[i].dump();
    }
    write("content.bin", content);
    // The signer received the content as hex, while the check compares against the raw bytes.
    expectCmsVerifies(utils::fromHex(used[3]["result"].get<std::string>()), false, content);
    // The simulated card lives in this process, so its PIN state can be read directly once the
    // session has returned.
    EXPECT_FALSE(card_.devicePinSessionOpen());
}

}  // namespace
