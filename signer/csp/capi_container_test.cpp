#include "signer/csp/capi_container.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "common/algorithm_entries.h"
#include "common/message_catalog.h"
#include "pki/pem.h"
#include "pki/x509_errors.h"
#include "signer/csp/cryptopro_csp_container.h"
#include "signer/csp/digest_cryptoapi.h"
#include "signer/csp/signalcom_container.h"
#include "signer/keystore/digest_std.h"
#include "signer/provider/crypto_provider.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/capi_test_support.h"

namespace capi_container_test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCryptoProA = "1.2.643.2.2.35.1";
constexpr const char* kCryptoProB = "1.2.643.2.2.35.2";

const Algorithm kGost2001(algorithms::kGost3410_2001WithGost3411_94);
const Algorithm kGost2012(algorithms::kGost3410_2012_256WithGost3411_2012_256);

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

class CapiContainer : public CspMachineTest {
protected:
    // A key made in a new container of the kind, as the provider makes it.
    std::shared_ptr<capi::Container> newKey(int32_t kind, const std::string& alias,
                                            const Algorithm& algorithm,
                                            const std::string& paramSet = kCryptoProA) {
        auto store = std::dynamic_pointer_cast<capi::Container>(capi::getKeyStore(kind, {}, true));
        store->createNewKey(alias, 0, algorithm, paramSet, store->cryptoType(), u"");
        return store;
    }
};

// A new container: placeholder id until the key exists, then the CSP's
// unique name; the key's record filled from the CSP; a second key refused.
TEST_F(CapiContainer, NewCryptoProContainerReceivesOneKey) {
    configure(kCryptoProName);
    auto store = std::dynamic_pointer_cast<capi::Container>(
        capi::getKeyStore(keystore_kind::kCryptoPro, {}, true));
    EXPECT_EQ(store->id().size(), 32u);
    EXPECT_EQ(store->id().find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_THROW(store->containerId(), KeyNotFound);
    EXPECT_TRUE(store->certificateList(kUserCertificateList).empty());

    const auto key = store->createNewKey("Иванов ключ", 0, kGost2001, kCryptoProA, "", u"");
    EXPECT_EQ(key->alias(), "Иванов ключ");
    EXPECT_EQ(key->cryptoType(), "cryptopro");
    EXPECT_EQ(key->paramsOid(), kCryptoProA);
    EXPECT_EQ(key->signAlgorithm(), Algorithm(algorithms::kGost3410_2001));
    EXPECT_EQ(store->providerType(), capi::kGost2001Type);
    EXPECT_NE(store->containerId().find("QUOLT-"), std::string::npos);
    EXPECT_THROW(store->createNewKey("again", 0, kGost2001, kCryptoProA, "", u""),
                 std::runtime_error);
    EXPECT_THROW(store->certificateList(2), FunctionNotImplemented);

    // Signatures come with each half reversed and check with the key.
    const Bytes data = testsupport::bytesOf("two items");
    const auto signatures = store->sign(key, {data, data}, false);
    ASSERT_EQ(signatures.size(), 2u);
    EXPECT_NE(signatures[0], signatures[1]);
    const Bytes publicKey = store->getPublicKey(key).gostKey();
    for (const auto& signature : signatures) {
        EXPECT_TRUE(store->verifySign(data, signature, publicKey, kGost2001, kCryptoProA, false));
    }
}

// Containers are folders named by the hex of the name, so an alias with a
// path in it stays inside; folders 0700, files 0600.
TEST_F(CapiContainer, ContainerFoldersHideTheNameAndAreKeptPrivate) {
    configure(kCryptoProName);
    newKey(keystore_kind::kCryptoPro, "../../escape", kGost2001);
    const fs::path folder = containersOf(75) / "2e2e2f2e2e2f657363617065";
    ASSERT_TRUE(fs::exists(folder / "key"));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "key"), 0600u);
    EXPECT_FALSE(fs::exists(containersOf(75) / ".." / ".." / "escape"));
    EXPECT_EQ(capi::enumContainers({capi::kGost2001Type}, capi::kFullyQualified),
              std::vector<std::string>{"\\\\.\\QUOLT\\../../escape"});
}

// The listing is sorted and unique over the types asked; a type without a
// CSP or containers adds nothing. An existing container opens by any name
// and shows its key; a deleted one leaves the CSP.
TEST_F(CapiContainer, ListingOpeningAndDeletingContainers) {
    EXPECT_TRUE(capi::enumContainers({75, 80, 81}, 0).empty());
    configure(kCryptoProName);
    newKey(keystore_kind::kCryptoPro, "beta", kGost2001);
    newKey(keystore_kind::kCryptoPro, "alpha", kGost2001);
    EXPECT_EQ(newKey(keystore_kind::kCryptoPro, "gamma", kGost2012)->providerType(),
              capi::kGost2012_256Type);
    EXPECT_EQ(capi::enumContainers({75, 24, 80, 75}, 0),
              (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // CryptoPro's types share their containers, whatever key each holds.
    EXPECT_EQ(capi::enumContainers({80}, capi::kFullyQualified).size(), 3u);

    const auto opened = capi::getKeyStore(keystore_kind::kCryptoPro, "\\\\.\\QUOLT\\alpha", false);
    // Nothing is read before the key list.
    EXPECT_TRUE(opened->certificateList(kUserCertificateList).empty());
    const auto keys = opened->updatedKeys();
    ASSERT_EQ(keys.size(), 1u);
    const auto key = keys.begin()->second;
    EXPECT_EQ(key->alias(), "alpha");
    EXPECT_EQ(capi::keySpec(key), 1u);
    EXPECT_THROW(capi::getKeyStore(keystore_kind::kCryptoPro, "missing", false), capi::NoContainer);
    // ViPNet's place answers by its own CSP, which is not the one configured.
    EXPECT_THROW(capi::getKeyStore(keystore_kind::kVipNet, "alpha", false), ViPNetCSPLoadError);
    EXPECT_THROW(capi::getKeyStore(keystore_kind::kSystemCsp, "alpha", false), KeyStoreNotSelected);

    opened->deleteKey(key);
    EXPECT_TRUE(opened->keys().empty());
    opened->updateKeysInfo();
    EXPECT_TRUE(opened->keys().empty());
    EXPECT_EQ(capi::enumContainers({75}, 0), (std::vector<std::string>{"beta", "gamma"}));
}

TEST_F(CapiContainer, CryptoProDefaultContainerComesFromTheCsp) {
    configure(kCryptoProName);
    EXPECT_THROW(CryptoProContainer(""), KeyStoreNotSelected);
    newKey(keystore_kind::kCryptoPro, "chosen", kGost2001);
    configure(kCryptoProName, {{"defaultContainer", "chosen"}});
    const CryptoProContainer opened("");
    EXPECT_EQ(opened.id(), "QUOLT-63686f73656e");
}

TEST_F(CapiContainer, CertificateIsKeptWithTheKey) {
    configure(kCryptoProName);
    const auto store = newKey(keystore_kind::kCryptoPro, "certified", kGost2001);
    const Bytes certificate = pemToDerCertificate(testsupport::readFile(
        fs::path(__FILE__).parent_path() / "../../tests/fixtures/keystore/certificate.pem"));
    ASSERT_FALSE(certificate.empty());
    EXPECT_EQ(store->importUserCertificate(store->key(), certificate), Bytes(1, 0));
    const auto reopened = capi::getKeyStore(keystore_kind::kCryptoPro, store->id(), false);
    const auto list = (reopened->updateKeysInfo(), reopened->certificateList(kUserCertificateList));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].der(), certificate);
    EXPECT_EQ(reopened->findCertificateByKey(nullptr).der(), certificate);
}

TEST_F(CapiContainer, TheOtherFamilyRefusesWhileOneServesTypeSeventyFive) {
    configure(kSignalComName);
    EXPECT_THROW(CryptoProContainer(), CryptoProCSPLoadError);
    EXPECT_THROW(capi::checkCspInstalled("cryptopro"), CryptoProCSPLoadError);
    EXPECT_NO_THROW(capi::checkCspInstalled("signalcom"));
    EXPECT_THROW(capi::checkCspInstalled("microsoft"), FunctionNotImplemented);
    EXPECT_THROW(capi::checkCspInstalled("vipnet"), ViPNetCSPLoadError);
    configure(kCryptoProName);
    EXPECT_THROW(SignalComContainer(), SignalComCSPLoadError);
}

TEST(SignalComParamSets, OnlyTheListedSetPerFamily) {
    struct Row {
        AlgorithmEntry algorithm;
        const char* paramSet;
        bool accepted;
    };
    const Row rows[] = {
        {algorithms::kGost3410_2001WithGost3411_94, kCryptoProA, true},
        {algorithms::kGost3410_2001, kCryptoProA, true},
        {algorithms::kGostEcr3410, kCryptoProA, true},
        {algorithms::kGost3410_2001, kCryptoProB, false},
        {algorithms::kGost3410_2012_256, kCryptoProA, true},
        {algorithms::kGost3410_2012_256WithGost3411_2012_256, kCryptoProB, false},
        {algorithms::kGost3410_2012_512, "1.2.643.7.1.2.1.2.1", true},
        {algorithms::kGost3410_2012_512WithGost3411_2012_512, "1.2.643.7.1.2.1.2.2", false},
        {algorithms::kGost3410_2012_512, kCryptoProA, false},
        {algorithms::kRsaEncryption, "1.2.840.113549.1.1.1", false},
    };
    testsupport::ScopedHome home;
    std::filesystem::create_directories(home.home() + "/.config/quolt");
    std::ofstream(home.home() + "/.config/quolt/capi.json") << R"({"provider":"Signal-COM CSP"})";
    SignalComContainer store;
    for (const auto& row : rows) {
        EXPECT_EQ(store.isParamSetSupported(Algorithm(row.algorithm), row.paramSet), row.accepted)
            << row.algorithm.name << " " << row.paramSet;
    }
}

// A container only type 80 knows opens as type 80 once type 81 has said it
// has none, and hashes in the CSP; one of type 75 hashes in software.
TEST_F(CapiContainer, SignalComOpensWithTheTypeThatKnowsTheContainer) {
    configure(kSignalComName);
    newKey(keystore_kind::kSignalCom, "new-2012", kGost2012);
    newKey(keystore_kind::kSignalCom, "old-2001", kGost2001);
    EXPECT_EQ(capi::enumContainers({81, 80, 75}, 0),
              (std::vector<std::string>{"new-2012", "old-2001"}));
    EXPECT_THROW(newKey(keystore_kind::kSignalCom, "bad", Algorithm(algorithms::kGost3410_2012_256),
                        kCryptoProB),
                 Gost3410ECParamsUnsupported);

    SignalComContainer recent("new-2012");
    EXPECT_EQ(recent.providerType(), capi::kGost2012_256Type);
    EXPECT_TRUE(std::dynamic_pointer_cast<DigestCryptoApi>(recent.digestEngine()));
    const auto key = recent.updatedKeys().begin()->second;
    EXPECT_EQ(key->signAlgorithm(), kGost2012);
    const Bytes data = testsupport::bytesOf("2012 data");
    const Bytes signature = recent.sign(key, {data}, false).at(0);
    EXPECT_TRUE(recent.verifySign(data, signature, recent.getPublicKey(key).gostKey(), kGost2012,
                                  kCryptoProA, false));

    SignalComContainer older("old-2001");
    EXPECT_EQ(older.providerType(), capi::kGost2001Type);
    EXPECT_TRUE(std::dynamic_pointer_cast<DigestStd>(older.digestEngine()));
    EXPECT_THROW(SignalComContainer("nobody"), KeyStoreNotSelected);
}

// A container that needs a window refuses a silent open; the open without
// CRYPT_SILENT succeeds.
TEST_F(CapiContainer, SignalComRetriesASilentOpenWithoutSilence) {
    configure(kSignalComName);
    newKey(keystore_kind::kSignalCom, "windowed", kGost2001);
    configure(kSignalComName, {{"windowContainers", {"windowed"}}});
    EXPECT_THROW(capi::Provider("windowed", capi::kGost2001Type, capi::kSilent),
                 capi::SilentContext);
    const SignalComContainer opened("windowed");
    EXPECT_EQ(opened.id(), "windowed");
}

// The CSP's GOST R 34.11-94 digests equal the software ones for both
// parameter sets; any set but CryptoPro's is the test set.
TEST_F(CapiContainer, CspDigestsEqualTheSoftwareOnes) {
    configure(kCryptoProName);
    DigestCryptoApi csp;
    EXPECT_THROW(csp.update(testsupport::bytesOf("x")), DigestContextNotInitialized);
    DigestStd software;
    const Algorithm gost94(algorithms::kGost3411_94);
    const Bytes data = testsupport::bytesOf("digest me");
    for (const char* set : {"1.2.643.2.2.30.1", "1.2.643.2.2.30.0"}) {
        EXPECT_EQ(csp.digest(data, gost94, false, set), software.digest(data, gost94, false, set))
            << set;
    }
    EXPECT_EQ(csp.digest(data, gost94, true, ""),
              software.digest(data, gost94, true, "1.2.643.2.2.30.0"));
    EXPECT_THROW(csp.init(Algorithm(algorithms::kRsaEncryption), ""), UnsupportedAlgorithm);
}

// GOST R 34.10-2012-512 keys are made on the tc26 512-bit sets (128 bytes
// of public key); a 256-bit set is no set for them.
TEST_F(CapiContainer, Gost2012_512KeysAreMadeOnThe512BitSets) {
    configure(kCryptoProName);
    const auto store = newKey(keystore_kind::kCryptoPro, "wide",
                              Algorithm(algorithms::kGost3410_2012_512), "1.2.643.7.1.2.1.2.1");
    EXPECT_EQ(store->getPublicKey(store->findKeyByAlias("wide", true)).gostKey().size(), 128u);
    try {
        newKey(keystore_kind::kCryptoPro, "narrow", Algorithm(algorithms::kGost3410_2012_512),
               kCryptoProA);
        ADD_FAILURE() << "made a 512-bit key on a 256-bit set";
    } catch (const capi::Error& e) {
        EXPECT_EQ(e.codeName(), "NTE_BAD_KEYSET_PARAM");
    }
}

// The CSP keeps no certificate of an RSA key: the container finds it in
// "MY" by the key, and the key's CMS signatures verify with OpenSSL.
TEST_F(CapiContainer, RsaKeyFindsItsCertificateInMyAndSignsForOpenSsl) {
    configure(kCryptoProName);
    const RsaHolder holder = makeRsaHolder("rsa holder");
    const auto& [id, store, key, spki] = holder;
    EXPECT_TRUE(key->signAlgorithm().isRsa()) << key->signAlgorithm().name();
    EXPECT_TRUE(key->certificate().empty()) << "nothing in MY yet";

    const Bytes certificate = certifyKey(spki, "rsa-holder", 9);
    EXPECT_THROW(store->importUserCertificate(key, certificate), capi::Error);
    capi::Container::installCertificateToSystemStore(capi::kGost2001Type, id, capi::keySpec(key),
                                                     certificate);

    const auto provider = createCryptoProvider();
    provider->selectKeyStore(keystore_kind::kCryptoPro, id, false);
    EXPECT_EQ(provider->getCertificate().der(), certificate);
    DataForSign item;
    item.data = testsupport::bytesOf("signed with an RSA key of the CSP");
    item.addUserCertificate = true;
    item.rsaHashAlgorithm = Algorithm(algorithms::kSha256);
    const auto signatures = provider->cmsSign({item}, false);
    ASSERT_EQ(signatures.size(), 1u);
    const auto verified = verifyWithCa(item.data, signatures[0]);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
}

}  // namespace

}  // namespace capi_container_test
