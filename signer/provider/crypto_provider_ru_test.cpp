/*
 * Drives the provider against fake key stores whose keys, PINs and signatures the tests set by
 * hand, so each rule can be checked from both sides: what the provider returns and what the store
 * was left holding. A test normally selects a store, then a key, then runs the operation, because
 * the provider keeps the current store id and key alias between calls. Much of the checking is
 * about which exception comes out, since that shows whether the store, the key or the argument was
 * rejected. One test uses the provider from the factory instead of the fakes, and the last group
 * parses the produced CMS messages and runs two threads on one provider.
 */
#include "signer/provider/crypto_provider_ru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/algorithm_entries.h"
#include "common/shared_constants.h"
#include "pki/der.h"
#include "pki/pem.h"
#include "signer/keystore/digest_std.h"
#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/provider_test_support.h"
#include "tests/support/test_support.h"

namespace crypto_provider_ru_test {

namespace {

using testsupport::EditableFakeStore;
using testsupport::FakeSources;
namespace fs = std::filesystem;

// Two different 32-byte values: alpha and beta never share key material, while gamma in the second
// store repeats alpha's.
const Bytes kKeyA(32, 0x21);
const Bytes kKeyB(32, 0x42);

// Gives each test a new provider with two file stores on offer and nothing selected. The test and
// the sources share the same store objects, so a test can change store_ directly and see the
// effect through the provider.
class CryptoProviderTest : public ::testing::Test {
protected:
    // Each store is registered under the same path as its own id. Only alpha is given an external
    // id, 7, which the external id and CMS serial tests rely on.
    void SetUp() override {
        store_->setId("/keys/first.dat");
        store_->addMediumKey("alpha", kKeyA, 7);
        store_->addMediumKey("beta", kKeyB);
        sources_->stores["/keys/first.dat"] = store_;
        other_->setId("/keys/second.dat");
        other_->addMediumKey("gamma", kKeyA);
        sources_->stores["/keys/second.dat"] = other_;
    }

    void selectFirst() {
        provider_.selectKeyStore(keystore_kind::kKeyStoreFile, store_->id(), false);
    }

    // Declaration order matters: provider_ is initialized from sources_, so sources_ must stay
    // above it. The provider is built before SetUp fills the store map and sees the entries
    // through the shared pointer.
    std::shared_ptr<EditableFakeStore> store_ = std::make_shared<EditableFakeStore>();
    std::shared_ptr<EditableFakeStore> other_ = std::make_shared<EditableFakeStore>();
    std::shared_ptr<FakeSources> sources_ = std::make_shared<FakeSources>();
    CryptoProviderRU provider_{sources_};
};

// With neither a store nor a key, getKeyInfo reports the missing key, while setKey and cmsSign
// report the missing store. cmsSign does so even for an empty list of items. Resetting or
// forgetting when there is nothing to drop is harmless.
TEST_F(CryptoProviderTest, FreshProviderHasNothingSelected) {
    EXPECT_THROW(provider_.getKeyStoreInfo(), KeyStoreNotSelected);
    EXPECT_THROW(provider_.getKeys(), KeyStoreNotSelected);
    EXPECT_THROW(provider_.setPin(u"1"), KeyStoreNotSelected);
    EXPECT_THROW(provider_.setKey("alpha"), KeyStoreNotSelected);
    EXPECT_THROW(provider_.getKeyInfo(), KeyNotSelected);
    EXPECT_THROW(provider_.cmsSign({}, false), KeyStoreNotSelected);
    EXPECT_EQ(provider_.currentDigestEngine(), nullptr);
    EXPECT_NO_THROW(provider_.reset());
    EXPECT_NO_THROW(provider_.clearCurrentKeyStoreCache());
    EXPECT_NO_THROW(provider_.forgetCurrentKey());
    // Kinds 10 and -1 are refused with the same exception as having no store at all.
    EXPECT_THROW(provider_.selectKeyStore(10, "x", false), KeyStoreNotSelected);
    EXPECT_THROW(provider_.selectKeyStore(-1, "x", false), KeyStoreNotSelected);
}

TEST_F(CryptoProviderTest, KeyStoreInfoOfAFileStore) {
    selectFirst();
    const KeyStoreInfo info = provider_.getKeyStoreInfo();
    EXPECT_EQ(info.type, keystore_kind::kKeyStoreFile);
    EXPECT_EQ(info.id, "/keys/first.dat");
    EXPECT_EQ(info.cryptoType, "agava");
    EXPECT_EQ(info.cryptoName, crypto::getCryptoName("agava"));
    EXPECT_TRUE(info.chipType.empty());
    EXPECT_TRUE(info.shortName.empty());
    EXPECT_FALSE(info.isAdminPinLocked || info.isUserPinLocked || info.isLumvexSignSupported);
    EXPECT_FALSE(info.loginRequired);
}

TEST_F(CryptoProviderTest, SelectingTheSameStoreKeepsTheKeyAnotherClearsIt) {
    selectFirst();
    provider_.setKey("alpha");
    selectFirst();
    EXPECT_EQ(provider_.getKeyInfo().keyAlias, "alpha");
    EXPECT_EQ(sources_->opened, 1);  // the open store was used again

    // Another id clears the key even when its selection fails.
    EXPECT_THROW(provider_.selectKeyStore(keystore_kind::kKeyStoreFile, "/missing", false),
                 std::runtime_error);
    // The failed selection does not fall back to the earlier store. Selecting that one again
    // brings the store back but not alpha, so the key has to be set anew.
    EXPECT_THROW(provider_.getKeyStoreInfo(), KeyStoreNotSelected);
    selectFirst();
    EXPECT_THROW(provider_.getKeyInfo(), KeyNotSelected);

    provider_.setKey("beta");
    provider_.forgetKeyStore();
    EXPECT_THROW(provider_.getKeyStoreInfo(), KeyStoreNotSelected);
    EXPECT_THROW(provider_.getKeyInfo(), KeyNotSelected);
}

// The name asked for and the container's own id differ on purpose: the provider must report the
// latter. The key is chosen without setKey, and eta wins over zeta because it sorts first,
// although zeta was added first.
TEST_F(CryptoProviderTest, CapiContainerBecomesCurrentUnderItsOwnIdWithItsFirstKey) {
    auto container = std::make_shared<EditableFakeStore>(keystore_kind::kCryptoPro);
    container->setId("\\\\.\\HDIMAGE\\real-name");
    container->addMediumKey("zeta", kKeyA);
    container->addMediumKey("eta", kKeyB);
    sources_->stores["asked-name"] = container;
    provider_.selectKeyStore(keystore_kind::kCryptoPro, "asked-name", false);
    EXPECT_EQ(provider_.getKeyStoreInfo().id, "\\\\.\\HDIMAGE\\real-name");
    EXPECT_EQ(provider_.getKeyInfo().keyAlias, "eta");
}

// Finding no device is an empty list and leaves no entry in keyStoreErrors; only selecting a
// particular token turns it into an exception.
TEST_F(CryptoProviderTest, TokenKindsFindNoDeviceWithoutDetection) {
    EXPECT_TRUE(provider_.keyStoreList(keystore_kind::kToken).empty());
    EXPECT_THROW(provider_.selectKeyStore(keystore_kind::kToken, "0123", false), DeviceNotFound);
    EXPECT_TRUE(provider_.keyStoreErrors().empty());
}

TEST_F(CryptoProviderTest, SetKeyTrimsTheAlias) {
    selectFirst();
    const KeyInfo info = provider_.setKey("  alpha\t");
    EXPECT_EQ(info.keyAlias, "alpha");
    EXPECT_EQ(provider_.getKeyInfo().keyAlias, "alpha");
    EXPECT_THROW(provider_.setKey(""), EmptyKeyAlias);
    // Unlike the empty alias above, an alias of blanks is only required to fail, with no
    // particular exception type.
    EXPECT_ANY_THROW(provider_.setKey("   "));
    EXPECT_THROW(provider_.setKey("delta"), KeyNotFound);
    EXPECT_EQ(provider_.getKeyInfo().keyAlias, "alpha");  // a failed setKey keeps the key
}

TEST_F(CryptoProviderTest, KeyInfoFields) {
    selectFirst();
    KeyInfo info = provider_.setKey("alpha");
    EXPECT_EQ(info.externalKeyId, 7u);
    EXPECT_EQ(info.signAlgorithmOid, algorithms::kGost3410_2001.oid);
    EXPECT_EQ(info.oid, oid::kGost3410_2001CryptoProAParamSet);
    EXPECT_EQ(info.digestAlgorithmOid, algorithms::kGost3411_94.oid);
    EXPECT_FALSE(info.oidName.empty());
    EXPECT_EQ(info.cryptoType, "agava");
    EXPECT_EQ(info.rsaKeySize, 0);
    EXPECT_TRUE(info.keyPasswordNotSet);
    provider_.setKeyPassword(u"secret");
    EXPECT_FALSE(provider_.getKeyInfo().keyPasswordNotSet);
    EXPECT_EQ(provider_.getKeyPassword(), u"secret");
    // Drops the password but not the selection: getKeyPassword now throws, while getKeyInfo still
    // finds alpha.
    provider_.forgetCurrentKey();
    EXPECT_THROW(provider_.getKeyPassword(), PasswordRequired);
    EXPECT_EQ(provider_.getKeyInfo().keyAlias, "alpha");  // still selected

    const auto keys = provider_.getKeys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].keyAlias, "alpha");
    EXPECT_EQ(keys[1].keyAlias, "beta");
}

TEST_F(CryptoProviderTest, NewAliasRules) {
    selectFirst();
    provider_.setKey("alpha");
    // Every accepted alias really renames the key, so the next case starts from that name; a
    // refused one leaves the name as it was.
    const struct {
        std::string alias;
        std::string reported;  // empty: accepted
    } cases[] = {
        {"a\tb", "\t"},     {"a\x7f\x01z", "\x01"},  // the table's order, not the alias's
        {"Ў", "Ў"},                                  // a letter of another Cyrillic alphabet
        {"line\nfeed", ""}, {"Ёлка «№1» – €", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        if (c.reported.empty()) {
            EXPECT_NO_THROW(provider_.changeKeyAlias(c.alias));
            EXPECT_EQ(provider_.getKeyInfo().keyAlias, c.alias);
            continue;
        }
        try {
            provider_.changeKeyAlias(c.alias);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidKeyAlias& e) {
            // The character is searched for together with its quotes, so a tab or letter that
            // merely occurs elsewhere in the message does not satisfy the check.
            EXPECT_NE(std::string(e.what()).find("\"" + c.reported + "\""), std::string::npos)
                << e.what();
        }
    }
    // By now the key bears the last accepted alias of the table. Renaming it to its own name is
    // refused just like taking beta's, and blanks count as an empty alias because trimming comes
    // first.
    const std::string current = provider_.getKeyInfo().keyAlias;
    EXPECT_THROW(provider_.changeKeyAlias(current), KeyAliasAlreadyExist);
    EXPECT_THROW(provider_.changeKeyAlias("beta"), KeyAliasAlreadyExist);
    EXPECT_THROW(provider_.changeKeyAlias("  "), EmptyKeyAlias);
    provider_.changeKeyAlias("  omega ");
    EXPECT_EQ(provider_.getKeyInfo().keyAlias, "omega");
}

// Three refusals are told apart: 0 is no id at all, 7 on alpha is the id it already has, and 7 on
// beta belongs to another key of the store. Beta has no id yet, so 9 is accepted.
TEST_F(CryptoProviderTest, ExternalIdRules) {
    selectFirst();
    provider_.setKey("alpha");  // external id 7
    EXPECT_THROW(provider_.setKeyExternalId(0), EmptyExtKeyId);
    EXPECT_THROW(provider_.setKeyExternalId(7), KeyIdAlreadySet);
    provider_.setKey("beta");
    EXPECT_THROW(provider_.setKeyExternalId(7), KeyIdAlreadyExist);
    provider_.setKeyExternalId(9);
    EXPECT_EQ(provider_.getKeyInfo().externalKeyId, 9u);
}

TEST_F(CryptoProviderTest, KeysThatMayNotChangeCanStillSign) {
    // The flag is cleared on the stored record before the store is selected, so the provider meets
    // a key that was never editable in this session.
    store_->medium.at("alpha").record.setEditable(false);
    selectFirst();
    provider_.setKey("alpha");
    EXPECT_THROW(provider_.changeKeyAlias("other"), AccessDenied);
    EXPECT_THROW(provider_.changeKeyPassword(u"p"), AccessDenied);
    EXPECT_THROW(provider_.setKeyExternalId(5), AccessDenied);
    EXPECT_THROW(provider_.deleteKey(), AccessDenied);
    EXPECT_EQ(provider_.getKeyInfo().keyAlias, "alpha");
    // Supplying a password for use is not a change to the key, so it is allowed here while
    // changeKeyPassword is not.
    provider_.setKeyPassword(u"x");
    EXPECT_EQ(provider_.rawSign({Bytes{1, 2, 3}}, false, {}).size(), 1u);
}

TEST_F(CryptoProviderTest, EmptyPinsNeverReachTheStore) {
    selectFirst();
    EXPECT_THROW(provider_.setPin(u""), PinLengthRange);
    EXPECT_THROW(provider_.changePin(u""), PinLengthRange);
    // Still the PIN the fake started with, which shows that the refused empty PIN changed nothing.
    EXPECT_EQ(store_->mediumPin, u"4321");
    provider_.setPin(u"4321");
    provider_.changePin(u"9999");
    EXPECT_EQ(store_->mediumPin, u"9999");
}

TEST_F(CryptoProviderTest, DeletedKeyIsGoneForTheNextOperation) {
    selectFirst();
    provider_.setKey("beta");
    provider_.deleteKey();
    // KeyNotFound rather than KeyNotSelected: the alias stays current after the deletion, and it
    // is the lookup by that name that fails. The store itself remains selected.
    EXPECT_THROW(provider_.getKeyInfo(), KeyNotFound);
    EXPECT_NO_THROW(provider_.getKeyStoreInfo());
}

TEST_F(CryptoProviderTest, NewKeyIsSelected) {
    selectFirst();
    KeyInfo keyTemplate;
    keyTemplate.keyAlias = " fresh ";
    keyTemplate.signAlgorithmOid = algorithms::kGost3410_2001.oid;
    keyTemplate.oid = oid::kGost3410_2001CryptoProAParamSet;
    keyTemplate.cryptoType = "agava";
    provider_.createNewKey(keyTemplate, u"pw");
    EXPECT_EQ(provider_.getKeyInfo().keyAlias, "fresh");

    // The first key was requested as " fresh " and filed trimmed, so the plain name now collides
    // with it.
    keyTemplate.keyAlias = "fresh";
    EXPECT_THROW(provider_.createNewKey(keyTemplate, u"pw"), KeyAliasAlreadyExist);
    // An unused alias keeps the duplicate check from firing, so the unknown algorithm is what gets
    // reported.
    keyTemplate.keyAlias = "x";
    keyTemplate.signAlgorithmOid = "1.2.3.4";
    EXPECT_THROW(provider_.createNewKey(keyTemplate, u"pw"), UnsupportedAlgorithm);
}

TEST_F(CryptoProviderTest, NewKeyThatCannotBeFoundIsAFailure) {
    selectFirst();
    // Makes the fake file the new key under a name other than the one requested. For a file store
    // the provider must then fail instead of selecting some other key.
    store_->madeKeyAlias = "filed-elsewhere";
    KeyInfo keyTemplate;
    keyTemplate.keyAlias = "fresh";
    keyTemplate.signAlgorithmOid = algorithms::kGost3410_2001.oid;
    keyTemplate.oid = oid::kGost3410_2001CryptoProAParamSet;
    EXPECT_THROW(provider_.createNewKey(keyTemplate, u"pw"), KeyNotFound);
}

// The opposite of the file store case: a container may name its key itself. The requested "wanted"
// is dropped, and both the current key and the store id follow what the container reports after
// creation.
TEST_F(CryptoProviderTest, NewCapiContainerIsFiledUnderItsKeysName) {
    auto container = std::make_shared<EditableFakeStore>(keystore_kind::kCryptoPro);
    container->setId("new-container");
    container->madeKeyAlias = "container-key";
    container->idAfterCreate = "\\\\.\\HDIMAGE\\container-key";
    sources_->stores["new-container"] = container;
    provider_.selectKeyStore(keystore_kind::kCryptoPro, "new-container", true);
    KeyInfo keyTemplate;
    keyTemplate.keyAlias = "wanted";
    keyTemplate.signAlgorithmOid = algorithms::kGost3410_2001.oid;
    keyTemplate.oid = oid::kGost3410_2001CryptoProAParamSet;
    provider_.createNewKey(keyTemplate, u"");
    EXPECT_EQ(provider_.getKeyStoreInfo().id, "\\\\.\\HDIMAGE\\container-key");
    EXPECT_EQ(provider_.getKeyInfo().keyAlias, "container-key");
}

TEST_F(CryptoProviderTest, SessionDigestEngineIsShared) {
    provider_.setDigestEngine("std");
    const auto engine = provider_.currentDigestEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(provider_.currentDigestEngine(), engine);
    provider_.setDigestEngine("std");
    // Setting the same type again builds a new engine. The local pointer keeps the first one
    // alive, so its address cannot be reused and the comparison is sound.
    EXPECT_NE(provider_.currentDigestEngine(), engine);
}

TEST_F(CryptoProviderTest, CryptoTypeQueries) {
    // The version is the four-character text "null", not an empty string or a missing value.
    EXPECT_EQ(provider_.cryptoTypeVersion("agava"), "null");
    EXPECT_THROW(provider_.cryptoTypeVersion("no-such-type"), UnknownCryptoType);
    EXPECT_THROW(provider_.getCryptoTypeInfo("no-such-type"), UnknownCryptoType);
    const CryptoTypeInfo info = provider_.getCryptoTypeInfo("agava");
    EXPECT_EQ(info.fullName, crypto::getCryptoName("agava"));
}

// Machine sources: nothing but key-store files is installed here.
TEST(MachineKeyStoreSources, AnswerAsOnAMachineWithoutVendorLibraries) {
    // Built by the factory, without the fakes, so the answers depend on the machine: a vendor
    // library installed on it would change them.
    const auto provider = createCryptoProvider();
    EXPECT_EQ(provider->availableCryptoTypes({}), std::vector<std::string>{"std"});
    EXPECT_TRUE(provider->availableCryptoTypes({"rutoken_2"}).empty());
    EXPECT_EQ(provider->cryptoTypeVersion("std"), "null");
    EXPECT_EQ(provider->cryptoTypeVersion("cryptopro"), "null");
    // Each kind fails in its own way: CryptoPro, ViPNet and MessagePro with their own load errors,
    // listing key files as not implemented, and the system CSP as no store selected.
    EXPECT_THROW(provider->keyStoreList(keystore_kind::kCryptoPro), CryptoProCSPLoadError);
    EXPECT_THROW(provider->keyStoreList(keystore_kind::kKeyStoreFile), FunctionNotImplemented);
    EXPECT_THROW(provider->selectKeyStore(keystore_kind::kVipNet, "c", false), ViPNetCSPLoadError);
    EXPECT_THROW(provider->selectKeyStore(keystore_kind::kSystemCsp, "c", false),
                 KeyStoreNotSelected);
    EXPECT_THROW(provider->selectKeyStore(keystore_kind::kMessagePro, "p", false),
                 mespro::LoadError);
}

// ---- signing ----

class CryptoProviderSigningTest : public CryptoProviderTest {
protected:
    // Sets nothing but the data, so a signature made from it has no certificate to take its serial
    // number from.
    static DataForSign item(const Bytes& data) {
        DataForSign d;
        d.data = data;
        return d;
    }
};

TEST_F(CryptoProviderSigningTest, UMarvSignsInFormatZeroWithReversedDigests) {
    // Bytes 0 to 63 in rising order make the two halves distinguishable; with a constant filler,
    // swapped and unswapped signatures would look the same.
    store_->fixedSignature.resize(64);
    for (size_t i = 0; i < 64; ++i) {
        store_->fixedSignature[i] = static_cast<uint8_t>(i);
    }
    selectFirst();
    provider_.setKey("alpha");
    const Bytes data = {'d', 'a', 't', 'a'};
    DigestStd engine;
    const Algorithm gost94(algorithms::kGost3411_94);
    // The two modes differ in three ways: the digest's byte order and parameter set, the CMS
    // format number (0 or 1), and whether the signature halves are exchanged when written.
    const struct {
        bool isUMarv;
        Bytes digest;
        bool halvesSwapped;
    } modes[] = {
        {true, engine.digest(data, gost94, true, oid::kGost3411_94TestParamSet), false},
        {false, engine.digest(data, gost94, false, oid::kGost3411_94CryptoProParamSet), true},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.isUMarv);
        const auto results = provider_.cmsSign({item(data)}, mode.isUMarv);
        ASSERT_EQ(results.size(), 1u);
        const SignedData cms(results[0], mode.isUMarv ? 0 : 1);
        const SignerInfo signer = cms.signerInfos().at(0);
        EXPECT_EQ(signer.messageDigest(), mode.digest);
        // With no certificate in the item, the signer's serial is alpha's external id, 7.
        EXPECT_EQ(signer.serial(), der::uint64ToBytes(7));
        Bytes written = store_->fixedSignature;
        if (mode.halvesSwapped) {
            // Moves bytes 32 to 63 in front of bytes 0 to 31, so the expected run starts with 32
            // and ends with 31.
            std::rotate(written.begin(), written.begin() + 32, written.end());
        }
        EXPECT_NE(std::search(results[0].begin(), results[0].end(), written.begin(), written.end()),
                  results[0].end());
    }
}

TEST_F(CryptoProviderSigningTest, SignByCertificateWithAndWithoutKeyRecord) {
    // The fixture is found relative to this source file's path as the compiler saw it, so the
    // source tree must be reachable when the test runs.
    const fs::path fixture =
        fs::path(__FILE__).parent_path() / "../../tests/fixtures/keystore/certificate.pem";
    const Bytes der = pemToDerCertificate(testsupport::readFile(fixture));
    // The same certificate is listed under two ids and only 0x01 is tied to a key, so the two
    // signing paths differ by that link alone. Id 0x03 is in no list.
    store_->certificateLists[kUserCertificateList] = {X509(Bytes{0x01}, der),
                                                      X509(Bytes{0x02}, der)};
    store_->keyOfCertificate[Bytes{0x01}] = "beta";
    selectFirst();
    provider_.setKey("alpha");

    // Without a key record the store signs by the certificate; the key stays.
    const auto byStore = provider_.signByCertificate(Bytes{0x02}, {item({1})}, false);
    EXPECT_EQ(store_->signedByCertificate, 1);
    EXPECT_EQ(provider_.getKeyInfo().keyAlias, "alpha");
    EXPECT_EQ(SignedData(byStore.at(0), 1).signerInfos().at(0).serial(), X509(der).serial());

    // Here the key itself signs: the store's counter stays at 1, and beta replaces alpha as the
    // current key and remains so after the call.
    const auto byKey = provider_.signByCertificate(Bytes{0x01}, {item({1})}, false);
    EXPECT_EQ(store_->signedByCertificate, 1);
    EXPECT_EQ(provider_.getKeyInfo().keyAlias, "beta");
    EXPECT_EQ(byKey.size(), 1u);

    EXPECT_THROW(provider_.signByCertificate(Bytes{0x03}, {item({1})}, false), CertificateNotFound);
}

TEST_F(CryptoProviderSigningTest, TwoThreadsOnOneProviderAreKeptApart) {
    // Slows each signing in the fake so that the two threads would very likely meet inside it if
    // the provider let them.
    store_->signDelay = std::chrono::milliseconds(2);
    selectFirst();
    provider_.setKey("alpha");
    // A failed ASSERT leaves only this lambda, ending that thread's loop; the other thread and the
    // joins below still run.
    auto work = [&](uint8_t tag) {
        for (int i = 0; i < 20; ++i) {
            const auto cms = provider_.cmsSign({item({tag, static_cast<uint8_t>(i)})}, true);
            ASSERT_EQ(cms.size(), 1u);
            EXPECT_EQ(SignedData(cms[0], 0).signerInfos().size(), 1u);
        }
    };
    std::thread first(work, uint8_t{1});
    std::thread second(work, uint8_t{2});
    // Both threads must be finished before the overlap flag is read, otherwise the read could race
    // with a signing still under way.
    first.join();
    second.join();
    EXPECT_FALSE(store_->overlapped);
}

}  // namespace

}  // namespace crypto_provider_ru_test
