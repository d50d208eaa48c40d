// The device commands of a session reach the simulated devices in their
// readers: the Lumvex display, the CryptoPro container of a token and the
// Zembra confirmation, which OpenSSL reads and checks with the device's
// certificate.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "pki/cms_signed_data.h"
#include "signer/provider/crypto_provider.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/crypto_command_test_support.h"
#include "tests/cards/gost_card_key.h"
#include "tests/cards/in_process_cards.h"
#include "tests/cards/umarv2key_card.h"
#include "tests/cards/zembra_card.h"
#include "tests/support/test_support.h"

namespace device_operations_test {

namespace {

using json = nlohmann::json;

constexpr int32_t kToken = 0;
constexpr int32_t kZembra = 3;
constexpr const char* kZembraId = "19-08-87-43";
// Kept as bytes for the simulated card; the test widens them to UTF-16 for setPin.
const Bytes kZembraPin = {'3', '5', '1', '8', '0', '6'};

// Runs commands against simulated cards in simulated readers. The order of the members matters:
// the temporary home exists before the provider is created, the cards before the readers that
// point to them, and on destruction the provider goes first.
class DeviceOperations : public ::testing::Test {
protected:
    DeviceOperations() {
        lumvexCard_.enableDisplay();
        // The token lays out the container: its answers to the commands the
        // simulator leaves to the test, and room for the files.
        for (const char* ins : {"0020", "0022", "0024", "00DA"}) {
            // 9000 is the ISO 7816 status for success, so these instructions succeed and return no
            // data.
            umarvCard_.answer(ins, "9000");
        }
        // 0x8000 is 32768 bytes of free card memory.
        umarvCard_.withFiles([](cards::CardFileSystem& fs) { fs.setFreeMemory(0x8000); });
        zembraCard_.setDevicePin(kZembraPin);
    }

    // Selects the token of the crypto type among the listed ones.
    void selectToken(const std::string& cryptoType) {
        // The crypto type can be asked only of the selected store, so each listed token is
        // selected in turn and the matching one stays selected. FAIL leaves this helper but not
        // the test, with the last token tried still selected.
        for (const std::string& id : provider_->keyStoreList(kToken)) {
            provider_->selectKeyStore(kToken, id, false);
            if (provider_->getKeyStoreInfo().cryptoType == cryptoType) {
                return;
            }
        }
        FAIL() << "no " << cryptoType << " token";
    }

    testsupport::ScopedHome home_;
    cards::UMarv2KeyCard lumvexCard_;
    cards::UMarv2KeyCard umarvCard_{{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x00}};
    cards::ZembraCard zembraCard_;
    // The reader names steer detection: in lower case the first contains "quolt lumvex" and the
    // second "umarv2key". The cards are passed by pointer, so tests can look at their state
    // afterwards.
    cards::InProcessCards readers_{{{"QUOLT Lumvex 00 00", &lumvexCard_},
                                    {"QUOLT UMarv2Key 00 00", &umarvCard_},
                                    {"QUOLT Zembra 00 00", &zembraCard_}}};
    std::shared_ptr<ICryptoProvider> provider_ = createCryptoProvider();
};

TEST_F(DeviceOperations, FontSizeReachesTheLumvexDisplayOnly) {
    EXPECT_EQ(runCryptoCommand(142, {{"fontSize", 12}}, provider_).code(), 347)
        << "no store selected";
    selectToken("lumvex_1");
    EXPECT_EQ(runCryptoCommand(142, {{"fontSize", 12}}, provider_).result, true);
    EXPECT_EQ(lumvexCard_.fontSize(), 12);

    selectToken("umarv2key");
    // A token without a display is not an error: the command succeeds with code 0 and answers
    // false. The Lumvex card still shows 12 and not 14, so the second command did not reach it.
    const auto other = runCryptoCommand(142, {{"fontSize", 14}}, provider_);
    EXPECT_EQ(other.code(), 0);
    EXPECT_EQ(other.result, false);
    EXPECT_EQ(lumvexCard_.fontSize(), 12);
}

TEST_F(DeviceOperations, CryptoProContainerIsMadeOnATokenWhoseClassCan) {
    EXPECT_EQ(runCryptoCommand(160, json::object(), provider_).code(), 347) << "no store selected";
    selectToken("umarv2key");
    // The first call makes the container, so the same call right after it must fail with 320.
    EXPECT_EQ(runCryptoCommand(160, json::object(), provider_).result, json::object());
    EXPECT_EQ(runCryptoCommand(160, json::object(), provider_).code(), 320)
        << "the token holds one now";

    // The Lumvex token (version 5) and the Zembra device hold none.
    selectToken("lumvex_1");
    // 319 tells a device that cannot hold a container from 347, where no store is selected, and
    // 320, where the container already exists.
    EXPECT_EQ(runCryptoCommand(160, json::object(), provider_).code(), 319);
    provider_->selectKeyStore(kZembra, kZembraId, false);
    EXPECT_EQ(runCryptoCommand(160, json::object(), provider_).code(), 319);
}

TEST_F(DeviceOperations, ZembraConfirmationIsASignedDataOpenSslVerifies) {
    const Bytes document = testsupport::bytesOf("pay 100 to the order of Ivanov");
    // Only the digest goes into the command; the document itself is needed again when OpenSSL
    // checks the signature.
    const Bytes digest = cards::gostHash2012_512(document);
    // Tag 12 is the ASN.1 universal number of UTF8String, so the value "A" is to be encoded as
    // that type.
    const json params = {
        {"digest", utils::toHex(digest)},
        {"attributes", json::array({{{"oid", "1.2.643.100.113.1"}, {"tag", 12}, {"value", "A"}}})}};

    // Without a store, and with a store that is no Zembra device.
    EXPECT_EQ(runCryptoCommand(153, params, provider_).code(), 347);
    selectToken("lumvex_1");
    // A selected store of the wrong kind gives the same code as no store at all.
    EXPECT_EQ(runCryptoCommand(153, params, provider_).code(), 347);

    provider_->selectKeyStore(kZembra, kZembraId, false);
    provider_->setPin(std::u16string(kZembraPin.begin(), kZembraPin.end()));
    const auto made = runCryptoCommand(153, params, provider_);
    ASSERT_EQ(made.code(), 0) << made.error.message();
    const Bytes cms = utils::fromHex(made.result.get<std::string>());

    const SignedData signedData(cms, cmsformat::kEmptyIssuer);
    ASSERT_EQ(signedData.signerInfos().size(), 1u);
    // The confirmation carries no certificate, which is why OpenSSL is given the device's one with
    // -certfile below.
    EXPECT_TRUE(signedData.certificates().empty());
    EXPECT_EQ(signedData.signerInfos()[0].serial(), (Bytes{0x01, 0x23, 0x45, 0x67}));

    const auto& folder = home_.folder();
    testsupport::writeFile(folder / "document.bin", document);
    testsupport::writeFile(folder / "confirm.p7s", cms);
    testsupport::writeFile(folder / "device.der", zembraCard_.certificate());
    // Changing the folder first lets the commands below use bare file names.
    const std::string openssl =
        "cd " + testsupport::shellQuoted(home_.home()) + " && OPENSSL_CONF=/dev/null openssl ";
    // Printing the structure shows that the requested attribute really went into the CMS, which a
    // successful verification alone would not tell.
    const auto printed =
        testsupport::runCommand(openssl + "cms -cmsout -print -inform DER -in confirm.p7s 2>&1");
    EXPECT_EQ(printed.exitCode, 0) << printed.output;
    EXPECT_NE(printed.output.find("1.2.643.100.113.1"), std::string::npos) << printed.output;
    // The device certificate is turned from DER into PEM first, and the && stops the chain if that
    // fails. With -noverify the certificate chain is not checked, but the signature still is,
    // against document.bin given as the detached content.
    const auto verified = testsupport::runCommand(
        openssl + "x509 -engine gost -inform DER -in device.der -out device.pem 2>&1 && " +
        openssl +
        "cms -verify -engine gost -binary -inform DER -in confirm.p7s -content document.bin "
        "-certfile device.pem -noverify -out /dev/null 2>&1");
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find("Verification successful"), std::string::npos)
        << verified.output;
}

}  // namespace

}  // namespace device_operations_test
