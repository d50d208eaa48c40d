#include "signer/csp/capi_stores.h"

#include <gtest/gtest.h>

#include "common/algorithm_entries.h"
#include "common/message_catalog.h"
#include "common/vendor-api/cryptoapi.h"
#include "pki/pem.h"
#include "pki/x509_errors.h"
#include "signer/csp/capi_container.h"
#include "signer/csp/capi_entry_points.h"
#include "signer/csp/capi_wrapper.h"
#include "signer/testing/capi_test_support.h"

namespace capi_stores_test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCryptoProA = "1.2.643.2.2.35.1";
constexpr const char* kGost28147Oid = "1.2.643.2.2.21";

class CapiStores : public CspMachineTest {
protected:
    std::shared_ptr<capi::Container> newContainer(const std::string& alias) {
        auto store = std::dynamic_pointer_cast<capi::Container>(
            capi::getKeyStore(keystore_kind::kCryptoPro, {}, true));
        store->createNewKey(alias, 0, Algorithm(algorithms::kGost3410_2001), kCryptoProA,
                            "cryptopro", u"");
        return store;
    }

    // The container's certificate in "MY", as the provider installs it.
    void install(capi::Container& container, const Bytes& certificate) {
        capi::Container::installCertificateToSystemStore(
            container.providerType(), container.containerId(),
            capi::keySpec(container.keys().begin()->second), certificate);
    }

    fs::path storeFolder(const std::string& name) const {
        return fs::path(home_.home()) / ".local/share/quolt/capi/stores" / name;
    }

    size_t filesIn(const fs::path& folder) const {
        return fs::exists(folder) ? static_cast<size_t>(std::distance(
                                        fs::directory_iterator(folder), fs::directory_iterator()))
                                  : 0;
    }
};

TEST_F(CapiStores, RootCertificateIsFoundOnlyOnceImported) {
    configure(kCryptoProName);
    ASSERT_EQ(openssl("genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out r.key && "
                      "OPENSSL_CONF=/dev/null openssl req -engine gost -x509 -new -key r.key "
                      "-subj /CN=Root -days 30 -outform DER -out root.der")
                  .exitCode,
              0);
    const Bytes root = testsupport::readFile(home_.folder() / "root.der");

    EXPECT_FALSE(capi::findRootCa(root));
    capi::importRootCa(root);
    EXPECT_TRUE(capi::findRootCa(root));
    EXPECT_EQ(filesIn(storeFolder("ROOT")), 1u);
    EXPECT_EQ(filesIn(storeFolder("MY")), 0u);
    try {
        capi::importRootCa(root);
        FAIL() << "a second import passed";
    } catch (const capi::Error& error) {
        EXPECT_EQ(error.code(), 0x80092005u);
        EXPECT_STREQ(error.what(), capiMessages.text("CAPI-000024"));
    }
    // What is not a certificate is the CSP's decoding error, not "absent".
    EXPECT_THROW(capi::findRootCa(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}), std::exception);
}

TEST_F(CapiStores, InstalledCertificateCarriesItsContainerAndMayBeInstalledAgain) {
    configure(kCryptoProName);
    const auto container = newContainer("Иванов");
    const Bytes certificate = certify(*container);
    install(*container, certificate);
    install(*container, certificate);
    ASSERT_EQ(filesIn(storeFolder("MY")), 2u);  // the certificate and its key property
    for (const auto& entry : fs::directory_iterator(storeFolder("MY"))) {
        if (entry.path().extension() == ".key") {
            const auto text = testsupport::readFile(entry.path());
            const auto json = nlohmann::json::parse(text.begin(), text.end());
            EXPECT_EQ(json.at("container"), container->containerId());
            EXPECT_EQ(json.at("providerType"), 75);
        } else {
            EXPECT_EQ(testsupport::readFile(entry.path()), certificate);
        }
    }
}

TEST_F(CapiStores, ReadersAreTheConfiguredOnesAndNoneIsNoError) {
    configure(kCryptoProName);
    EXPECT_TRUE(capi::availableReaders().empty());
    configure(
        kCryptoProName,
        {{"readers", {"Aktiv Rutoken ECP 00 00", "Считыватель 1", "Aktiv Rutoken ECP 00 00"}}});
    EXPECT_EQ(capi::availableReaders(),
              (std::vector<std::string>{"Aktiv Rutoken ECP 00 00", "Считыватель 1",
                                        "Aktiv Rutoken ECP 00 00"}));
    writeConfig(nlohmann::json::object());
    EXPECT_TRUE(capi::availableReaders().empty());
}

TEST_F(CapiStores, VersionBytesBecomeText) {
    configure(kCryptoProName, {{"version", "5.0"}});
    EXPECT_EQ(capi::version(75), "5.0");
    struct Case {
        Bytes bytes;
        const char* text;
    };
    for (const Case& c : {Case{{0x00, 0x05, 0x00, 0x00}, "5.0"}, Case{{1, 2, 3, 4}, "4.3.2.1"},
                          Case{{0, 0, 0, 0}, "0"}}) {
        EXPECT_EQ(capi::versionText(c.bytes), c.text);
    }
}

// Envelopes for two containers' certificates open with either container's
// key through "MY"; OpenSSL opens them with the same keys' certificates,
// and what OpenSSL makes for a container opens here.
TEST_F(CapiStores, EnvelopesOpenWithTheKeysOfMy) {
    configure(kCryptoProName);
    const auto first = newContainer("first");
    const Bytes firstCertificate = certify(*first, "first", 11);
    const auto second = newContainer("second");
    const Bytes secondCertificate = certify(*second, "second", 12);
    const Bytes data = testsupport::randomBytes(6000, 38);

    const auto envelopes =
        capi::encrypt({firstCertificate, secondCertificate}, {data, Bytes{}}, kGost28147Oid);
    ASSERT_EQ(envelopes.size(), 2u);
    EXPECT_TRUE(capi::encrypt({firstCertificate}, {}, kGost28147Oid).empty());
    EXPECT_TRUE(capi::decrypt({}).empty());

    // Nobody's key is in "MY" yet.
    try {
        capi::decrypt({envelopes[0]});
        FAIL() << "opened without a key";
    } catch (const capi::Error& error) {
        EXPECT_EQ(error.code(), 0x8009200Bu);
        EXPECT_STREQ(error.what(), capiMessages.text("CAPI-000027"));
    }
    install(*second, secondCertificate);
    EXPECT_EQ(capi::decrypt(envelopes), (std::vector<Bytes>{data, Bytes{}}));

    testsupport::writeFile(home_.folder() / "second.der", secondCertificate);
    testsupport::writeFile(home_.folder() / "data.bin", data);
    ASSERT_EQ(openssl("x509 -inform DER -in second.der -out second.pem && OPENSSL_CONF=/dev/null "
                      "openssl cms -encrypt -engine gost -binary -gost89 -in data.bin -outform "
                      "DER -out theirs.cms second.pem")
                  .exitCode,
              0);
    EXPECT_EQ(capi::decrypt({testsupport::readFile(home_.folder() / "theirs.cms")}),
              std::vector<Bytes>{data});
}

// A buffer too small for the envelope sized first keeps that envelope: the
// retry with room for it gets the sized length and opens; the call after it
// starts a new envelope.
TEST_F(CapiStores, TooSmallBufferKeepsTheSizedEnvelope) {
    configure(kCryptoProName);
    const auto container = newContainer("first");
    const Bytes certificate = certify(*container, "first", 11);
    install(*container, certificate);
    const Bytes data = testsupport::randomBytes(3000, 38);
    const auto& functions = capi::Wrapper::instance()->functions();
    const capi::CertContext recipient(certificate);
    PCCERT_CONTEXT recipients[] = {static_cast<PCCERT_CONTEXT>(recipient.handle())};
    const capi::Provider provider({}, capi::kGost2001Type, capi::kVerifyContext);
    CRYPT_ENCRYPT_MESSAGE_PARA parameters{};
    parameters.cbSize = sizeof(CRYPT_ENCRYPT_MESSAGE_PARA);
    parameters.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    parameters.hCryptProv = provider.handle();
    parameters.ContentEncryptionAlgorithm.pszObjId = kGost28147Oid;
    const auto call = [&](BYTE* out, DWORD* length) {
        return functions.CryptEncryptMessage(&parameters, 1, recipients, data.data(),
                                             static_cast<DWORD>(data.size()), out, length);
    };

    DWORD sized = 0;
    ASSERT_TRUE(call(nullptr, &sized));
    ASSERT_GT(sized, data.size());
    Bytes envelope(sized + 10, 0);
    DWORD length = sized - 1;
    EXPECT_FALSE(call(envelope.data(), &length));
    EXPECT_EQ(functions.GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, sized);
    length = static_cast<DWORD>(envelope.size());
    ASSERT_TRUE(call(envelope.data(), &length));
    EXPECT_EQ(length, sized);
    envelope.resize(length);
    EXPECT_EQ(capi::decrypt({envelope}), std::vector<Bytes>{data});

    Bytes again(sized, 0);
    ASSERT_TRUE(call(again.data(), &length));
    EXPECT_NE(again, envelope);
    EXPECT_EQ(capi::decrypt({again}), std::vector<Bytes>{data});
}

// A GOST R 34.10-2012 key gets envelopes of every content cipher, which open
// with it through "MY".
TEST_F(CapiStores, Gost2012RecipientsOpenTheirEnvelopes) {
    configure(kCryptoProName);
    auto store = std::dynamic_pointer_cast<capi::Container>(
        capi::getKeyStore(keystore_kind::kCryptoPro, {}, true));
    store->createNewKey("new", 0, Algorithm(algorithms::kGost3410_2012_256WithGost3411_2012_256),
                        kCryptoProA, "cryptopro", u"");
    const Bytes certificate = certify(*store, "new", 13);
    install(*store, certificate);
    const Bytes data = testsupport::randomBytes(2000, 58);
    for (const char* cipher : {kGost28147Oid, "1.2.643.7.1.1.5.1", "1.2.643.7.1.1.5.2"}) {
        SCOPED_TRACE(cipher);
        const auto envelopes = capi::encrypt({certificate}, {data, Bytes{}}, cipher);
        EXPECT_EQ(capi::decrypt(envelopes), (std::vector<Bytes>{data, Bytes{}}));
    }
}

}  // namespace

}  // namespace capi_stores_test
