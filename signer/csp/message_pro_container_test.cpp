// A folder PSE from creation to deletion through our stand-in library, with
// OpenSSL and its GOST engine as the CA and as the peer that checks requests
// and signatures.

#include "signer/csp/message_pro_container.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/algorithm_entries.h"
#include "common/keystore_tables.h"
#include "pki/crypto/streebog.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/pem.h"
#include "pki/pkcs10.h"
#include "signer/csp/verify_sign_message_pro.h"
#include "signer/keystore/digest_engine.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/message_pro_test_support.h"

namespace message_pro_container_test {

namespace {

struct KeyKind {
    const char* name;  // the library's algorithm name
    const char* digestAlgorithmOid;
};

class MessageProFolderPse : public mesprotest::MessageProTest,
                            public ::testing::WithParamInterface<KeyKind> {
protected:
    std::shared_ptr<MessageProContainer> newContainer() {
        std::filesystem::create_directories(psePath());
        auto container = std::make_shared<MessageProContainer>(psePath(), true);
        const auto& row = messageProParamSets.at(GetParam().name);
        container->createNewKey("", 0, Algorithm(row.signAlgorithm), std::string(row.paramsOid),
                                "messagepro", u"Пароль1");
        return container;
    }

    std::string psePath() const { return home() + "/pse"; }

    pkcs9::Attributes attributesFor(const Bytes& content) {
        pkcs9::Attributes attributes;
        attributes.addValue("1.2.840.113549.1.9.3", der::encodeOid("1.2.840.113549.1.7.1"));
        const std::string oid = GetParam().digestAlgorithmOid;
        const Bytes digest =
            oid == "1.2.643.7.1.1.2.2" ? icrypto::streebogDigest(32, content)
            : oid == "1.2.643.7.1.1.2.3"
                ? icrypto::streebogDigest(64, content)
                : getDigestEngine("std")->digest(content, findDigestAlgorithmByOid(oid), false,
                                                 "1.2.643.2.2.30.1");
        attributes.addValue("1.2.840.113549.1.9.4", der::encodeOctetString(digest));
        return attributes;
    }
};

TEST_P(MessageProFolderPse, MakesARequestImportsItsCertificatesAndSignsOpenSslVerifies) {
    const auto container = newContainer();
    ASSERT_EQ(container->keys().size(), 1u);
    auto key = container->keys().begin()->second;
    EXPECT_EQ(key->alias(), psePath());  // no certificate yet
    EXPECT_FALSE(key->signAlgorithm().oid().empty());
    EXPECT_THROW(container->createNewKey("", 0, key->signAlgorithm(), "", "messagepro", u"x"),
                 std::runtime_error);

    SubjectDN subject;
    subject.commonName = "Владелец";
    subject.country = "RU";
    RequestExtensions extensions;
    extensions.keyUsage = 0x80;
    const Bytes request = container->createPkcs10(key, subject, extensions, false, Algorithm());
    ASSERT_TRUE(pkcs10::isPem(request));
    certify(request);

    const Bytes userDer = testsupport::readFile(file("user.der"));
    const Bytes caDer = pemToDerCertificate(testsupport::readFile(file("ca.pem")));
    // Another key's certificate is refused (and its temporary file removed).
    EXPECT_THROW(container->importUserCertificate(key, caDer), InvalidKeyForCertificate);
    EXPECT_EQ(container->importUserCertificate(key, userDer), (Bytes{0x12, 0x34}));
    EXPECT_EQ(container->importCertificate(caDer, 2), Bytes{0x00});
    container->importCertificateCrl(pemToDerCrl(testsupport::readFile(file("crl.pem"))));
    EXPECT_TRUE(std::filesystem::exists(psePath() + "/cert.pem"));
    EXPECT_TRUE(std::filesystem::exists(psePath() + "/crl.pem"));
    ASSERT_EQ(container->certificateList(1).size(), 1u);
    EXPECT_EQ(container->certificateList(1)[0].der(), userDer);
    ASSERT_EQ(container->certificateList(2).size(), 1u);
    EXPECT_EQ(container->certificateList(2)[0].der(), caDer);
    EXPECT_THROW(container->importCertificate(caDer, 3), FunctionNotImplemented);

    container->updateKeysInfo();
    key = container->keys().begin()->second;
    EXPECT_EQ(key->alias(), "1234");
    EXPECT_EQ(key->certificate().der(), userDer);

    std::vector<pkcs9::Attributes> sets;
    for (int i = 0; i < 3; ++i) {
        const Bytes content = testsupport::bytesOf("content " + std::to_string(i));
        testsupport::writeFile(file("content" + std::to_string(i)), content);
        sets.push_back(attributesFor(content));
    }
    const int contextsBefore = mesprotest::standInCounter("MesproStandIn_SignContexts");
    const auto signatures = container->cmsSign(key, sets, false);
    EXPECT_EQ(mesprotest::standInCounter("MesproStandIn_SignContexts"), contextsBefore + 1);
    ASSERT_EQ(signatures.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(signatures[i].format(), cmsformat::kSignerIssuer);
        const std::string name = "signature" + std::to_string(i) + ".p7s";
        testsupport::writeFile(file(name), signatures[i].encode(true));
        const auto verified =
            openssl("cms -verify -engine gost -binary -inform DER -in " + name +
                    " -content content" + std::to_string(i) + " -CAfile ca.pem -out /dev/null");
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
    }

    const SignedData parsed(signatures[0].encode(true), cmsformat::kSignerIssuer);
    const SignerInfo signer = parsed.signerInfos().at(0);
    EXPECT_TRUE(container->verifyCadesSign(signer));
    Bytes flipped = signer.signature(false);
    flipped[5] ^= 0x01;
    const SignerInfo forged(signer.serial(), flipped, signer.signedAttributes(),
                            signer.signatureAlgorithm(), signer.digestAlgorithm(),
                            signer.certificate());
    EXPECT_FALSE(container->verifyCadesSign(forged));

    if (isGost2001Algorithm(key->signAlgorithm())) {
        EXPECT_THROW(container->cmsSign(key, sets, true), FunctionNotImplemented);
        // The engine checks the digests itself (here with the software
        // GOST R 34.11-94) and the signature through the container.
        VerifySignMessagePro engine(getDigestEngine("std"), container);
        const Bytes content = testsupport::bytesOf("content 0");
        EXPECT_TRUE(engine.verifyCades(content, {signer}));
        EXPECT_FALSE(engine.verifyCades(content, {forged}));
        EXPECT_FALSE(engine.verifyCades(testsupport::bytesOf("content 1"), {signer}));
        EXPECT_THROW(getMessageProVerifySignEngine(nullptr), std::invalid_argument);
    }

    // A CA certificate takes its CRL with it.
    container->deleteCertificate({}, 2);
    EXPECT_FALSE(std::filesystem::exists(psePath() + "/cacert.pem"));
    EXPECT_FALSE(std::filesystem::exists(psePath() + "/crl.pem"));
    EXPECT_THROW(container->deleteCertificate({}, 2), CertificateNotFound);
}

TEST_P(MessageProFolderPse, ChangesThePasswordAndDeletesTheKeyWithItsCertificates) {
    auto container = newContainer();
    auto key = container->keys().begin()->second;
    container->changeKeyPass(key, u"новый");

    // A new session knows no password: the old one is refused, the new one opens.
    PasswordManager::instance()->clear();
    container = std::make_shared<MessageProContainer>(psePath(), false);
    container->updateKeysInfo();
    ASSERT_EQ(container->keys().size(), 1u);
    key = container->keys().begin()->second;
    EXPECT_FALSE(container->isKeyPasswordSet(key));
    EXPECT_THROW(container->setKeyPassword(key, u"Пароль1"), InvalidPassword);
    container->setKeyPassword(key, u"новый");
    EXPECT_TRUE(container->isKeyPasswordSet(key));

    container->deleteKey(key);
    EXPECT_TRUE(container->isEmpty());
    EXPECT_FALSE(std::filesystem::exists(psePath() + "/00000001.key"));
    EXPECT_THROW(container->isKeyPasswordSet(key), KeyNotSelected);
    EXPECT_TRUE(container->updatedKeys().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, MessageProFolderPse,
    ::testing::Values(KeyKind{"ECR3410-CP", "1.2.643.2.2.9"},
                      KeyKind{"GOST3410-2012-256-A-ParamSet", "1.2.643.7.1.1.2.2"},
                      KeyKind{"GOST3410-2012-512-A-ParamSet", "1.2.643.7.1.1.2.3"}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

using MessageProFolderPaths = mesprotest::MessageProTest;

TEST_F(MessageProFolderPaths, AreTrimmedToTheirPse) {
    const struct {
        std::string path;
        const char* expected;
    } cases[] = {
        {home() + "/pse/keys/00000001.key", "/pse"},
        {home() + "\\pse\\keys\\00000001.key", "\\pse"},
        {home() + "/pse", "/pse"},
    };
    for (const auto& c : cases) {
        const MessageProContainer container(c.path, true);
        EXPECT_EQ(std::string(container.psePath()), home() + c.expected) << c.path;
        EXPECT_EQ(container.id(), c.path);
        EXPECT_FALSE(container.isToken());
    }
}

}  // namespace

}  // namespace message_pro_container_test
