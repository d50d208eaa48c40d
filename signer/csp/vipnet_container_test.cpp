#include "signer/csp/vipnet_container.h"

#include <gtest/gtest.h>

#include "common/algorithm_entries.h"
#include "common/message_catalog.h"
#include "signer/provider/crypto_provider.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/capi_test_support.h"

namespace vipnet_container_test {

namespace {

constexpr const char* kCryptoProA = "1.2.643.2.2.35.1";
constexpr const char* kViPNetName = "Infotecs GOST 2012/512 Cryptographic Service Provider";

TEST(ViPNetNames, TranslateBothWaysThroughTheMediaTable) {
    const std::pair<const char*, const char*> media[] = {{"300", "SafeNet eToken (eToken Aladdin)"},
                                                         {"1200", "Rutoken/Rutoken S"},
                                                         {"1250", "Rutoken ECP/Rutoken Lite"},
                                                         {"1400", "eToken GOST/JaCarta GOST"},
                                                         {"2300", "JCDS"},
                                                         {"2350", "JaCarta"},
                                                         {"2500", "ViPNet HSM"},
                                                         {"2700", "A-Key"},
                                                         {"3000", "Infotecs Software Token"},
                                                         {"4000", "ESMART Token"},
                                                         {"5000", "UEC"}};
    for (const auto& [code, token] : media) {
        const std::string native = std::string("1|2\\5|") + code + "\\17|medium 7\\8|ключ";
        const std::string id = std::string("\\\\!\\") + token + "\\medium 7\\ключ";
        EXPECT_EQ(ViPNetContainer::displayName(native), id) << code;
        EXPECT_EQ(ViPNetContainer::nativeName(id), native) << token;
    }
    for (const char* plain : {"plain container", "\\\\.\\QUOLT\\x", "1|2\\5", ""}) {
        EXPECT_EQ(ViPNetContainer::displayName(plain), plain);
        EXPECT_EQ(ViPNetContainer::nativeName(plain), plain);
    }
    EXPECT_THROW(ViPNetContainer::displayName("1|2\\5|1250\\17|medium"), std::out_of_range);
    EXPECT_THROW(ViPNetContainer::displayName("1|2\\5|9999\\17|m\\8|c"), std::out_of_range);
    EXPECT_THROW(ViPNetContainer::nativeName("\\\\!\\UEC\\medium"), std::out_of_range);
    EXPECT_THROW(ViPNetContainer::nativeName("\\\\!\\Unknown token\\m\\c"), UnknownDevice);
}

class ViPNetMachine : public CspMachineTest {};

// Configured as ViPNet on a Rutoken medium: a new container lists under its
// page id, opens by it and signs a CMS that OpenSSL verifies.
TEST_F(ViPNetMachine, ContainersOnAMediumListOpenAndSign) {
    configure(kViPNetName, {{"vipnetMedium", {{"code", "1250"}, {"name", "rutoken-01"}}}});
    auto made = std::make_shared<ViPNetContainer>();
    made->createNewKey("подпись", 0, Algorithm(algorithms::kGost3410_2001), kCryptoProA, "vipnet",
                       u"");
    const Bytes certificate = certify(*made);
    const std::string id = "\\\\!\\Rutoken ECP/Rutoken Lite\\rutoken-01\\подпись";
    EXPECT_EQ(ViPNetContainer::containerNames(), std::vector<std::string>{id});

    const auto provider = createCryptoProvider();
    EXPECT_EQ(provider->keyStoreList(keystore_kind::kVipNet), std::vector<std::string>{id});
    provider->selectKeyStore(keystore_kind::kVipNet, id, false);
    EXPECT_EQ(provider->getKeyStoreInfo().cryptoType, "vipnet");
    DataForSign item;
    item.data = testsupport::bytesOf("ViPNet document");
    item.addUserCertificate = true;
    const auto signatures = provider->cmsSign({item}, false);
    ASSERT_EQ(signatures.size(), 1u);
    const auto verified = verifyWithCa(item.data, signatures[0]);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_EQ(provider->getCertificate().der(), certificate);
}

TEST_F(ViPNetMachine, WithoutViPNetItsPlacesAnswerNotInstalled) {
    configure(kCryptoProName);
    try {
        ViPNetContainer container;
        FAIL() << "made without ViPNet CSP";
    } catch (const ViPNetCSPLoadError& error) {
        EXPECT_STREQ(error.what(), providerMessages.text("CP-008050"));
    }
    EXPECT_THROW(ViPNetContainer::checkCsp(), ViPNetCSPLoadError);
    writeConfig(nlohmann::json::object());
    EXPECT_THROW(ViPNetContainer("\\\\!\\UEC\\m\\c"), ViPNetCSPLoadError);
}

}  // namespace

}  // namespace vipnet_container_test
