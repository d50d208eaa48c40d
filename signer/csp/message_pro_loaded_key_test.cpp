// A folder PSE's key stays loaded in the MESSAGE-PRO library after its
// password was entered, so that signing does not run the password stretch
// again, but only for the container and the site that unlocked it and only
// while nothing has changed the PSE or the library's lists.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/keystore_tables.h"
#include "pki/der.h"
#include "signer/csp/message_pro_container.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/message_pro_test_support.h"

namespace message_pro_loaded_key_test {

namespace {

class MessageProUnlockedKey : public mesprotest::MessageProTest {
protected:
    // A container on a new PSE with a key on curve A of 2001 and, when asked,
    // a user certificate from the test CA.
    std::shared_ptr<MessageProContainer> newContainer(const std::string& name, bool certified) {
        const std::string path = home() + "/" + name;
        std::filesystem::create_directories(path);
        auto container = std::make_shared<MessageProContainer>(path, true);
        const auto& row = messageProParamSets.at("ECR3410-CP");
        container->createNewKey("", 0, Algorithm(row.signAlgorithm), std::string(row.paramsOid),
                                "messagepro", kPassword);
        if (certified) {
            const auto key = container->keys().begin()->second;
            certify(container->createPkcs10(key, SubjectDN{}, extensions_, false, Algorithm()));
            container->importUserCertificate(key, testsupport::readFile(file("user.der")));
            container->updateKeysInfo();
        }
        return container;
    }

    static std::vector<pkcs9::Attributes> attributes() {
        pkcs9::Attributes set;
        set.addValue("1.2.840.113549.1.9.3", der::encodeOid("1.2.840.113549.1.7.1"));
        set.addValue("1.2.840.113549.1.9.4", der::encodeOctetString(Bytes(32, 0x5A)));
        return {set};
    }

    // Signs once and has the library check the signature with the
    // container's certificate.
    static bool signsAndChecks(MessageProContainer& container) {
        const auto key = container.keys().begin()->second;
        const auto signatures = container.cmsSign(key, attributes(), false);
        const SignedData parsed(signatures.at(0).encode(true), cmsformat::kSignerIssuer);
        return container.verifyCadesSign(parsed.signerInfos().at(0));
    }

    static int keyLoads() { return mesprotest::standInCounter("MesproStandIn_KeyLoads"); }

    static constexpr const char16_t* kPassword = u"Пароль1";
    RequestExtensions extensions_;
};

TEST_F(MessageProUnlockedKey, SignsWithoutLoadingTheKeyAgainUntilSomethingChanges) {
    auto container = newContainer("pse", true);
    const auto key = container->keys().begin()->second;
    container->setKeyPassword(key, kPassword);
    // How often one signature loaded the key.
    const auto loadsOfASignature = [&] {
        const int before = keyLoads();
        EXPECT_TRUE(signsAndChecks(*container));
        return keyLoads() - before;
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(loadsOfASignature(), 0) << "the unlocked key was loaded again";
    }

    // Another site with the same passwords of its own gets the key loaded
    // for itself; one without them is asked for the password.
    {
        const RequestSiteScope other("https://other.example");
        EXPECT_THROW(signsAndChecks(*container), PasswordRequired);
        container->cachePsePassword(kPassword);
        container->cacheKeyPassword("", kPassword);
        EXPECT_EQ(loadsOfASignature(), 1);
    }
    EXPECT_EQ(loadsOfASignature(), 1);
    EXPECT_EQ(loadsOfASignature(), 0);

    // Another container's key in the library: this one loads its own again.
    auto second = newContainer("second", false);
    second->setKeyPassword(second->keys().begin()->second, kPassword);
    EXPECT_EQ(loadsOfASignature(), 1);

    // A new password for the PSE is the one that opens the key from now on.
    container->changeKeyPass(key, u"новый");
    EXPECT_EQ(loadsOfASignature(), 1);

    // A forgotten password stops signing at once.
    container->forgetKeyPassword("");
    EXPECT_THROW(signsAndChecks(*container), PasswordRequired);

    // The session's end takes the unlocked key out of the library.
    container->cacheKeyPassword("", u"новый");
    EXPECT_EQ(loadsOfASignature(), 1);
    EXPECT_EQ(mesprotest::standInCounter("MesproStandIn_KeyLoaded"), 1);
    container.reset();
    EXPECT_EQ(mesprotest::standInCounter("MesproStandIn_KeyLoaded"), 0);
}

}  // namespace

}  // namespace message_pro_loaded_key_test
