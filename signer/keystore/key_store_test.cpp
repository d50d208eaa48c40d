#include "signer/keystore/key_store.h"

#include "signer/testing/fake_key_store.h"
#include "signer/testing/secret_cache_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/algorithm_entries.h"
#include "common/hex.h"
#include "common/host_settings.h"
#include "common/shared_constants.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/prng.h"
#include "pki/der.h"
#include "pki/x509_errors.h"
#include "platform/registry/registry_file.h"
#include "signer/keystore/digest_std.h"
#include "signer/records/provider_errors.h"
#include "tests/support/test_support.h"

namespace key_store_test {

namespace {

namespace a = algorithms;
using Key = KeyStore::Key;

using testsupport::FakeKeyStore;
using testsupport::SecretCacheProbe;

const Bytes kPrivateKey =
    utils::fromHex("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28");

TEST(FakeKeyStore, NormalisedAliasesCompareEqual) {
    const struct {
        const char* alias;
        int32_t kind;
        const char* normalized;
    } cases[] = {
        {"a/b", keystore_kind::kKeyStoreFile, "ab"},
        {"a\\b", keystore_kind::kKeyStoreFile, "ab"},
        {"a\"b", keystore_kind::kKeyStoreFile, "a\"b"},
        {"x\by\tz\n\f\r", keystore_kind::kKeyStoreFile, "xbytznfr"},
        {"key.key.bak", keystore_kind::kKeyStoreFile, "key.key.bak"},
        {"key.key.bak", keystore_kind::kCryptoCom, "key"},
        {"Ключ/1", keystore_kind::kCryptoCom, "Ключ1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        EXPECT_EQ(KeyStore::normalizeAlias(c.alias, c.kind), c.normalized);
    }

    FakeKeyStore store;
    store.addMediumKey("a/b", kPrivateKey);
    EXPECT_EQ(store.findKeyByAlias("ab", false)->alias(), "a/b");
    EXPECT_EQ(store.findKeyByAlias("a\\b", true)->alias(), "a/b");
    EXPECT_EQ(store.findKeyByAlias("  a/b ", true)->alias(), "a/b");
    EXPECT_THROW(store.findKeyByAlias("a", true), KeyNotFound);

    FakeKeyStore cryptoCom(keystore_kind::kCryptoCom);
    cryptoCom.addMediumKey("signer", kPrivateKey);
    EXPECT_EQ(cryptoCom.findKeyByAlias("signer.key.old", false)->alias(), "signer");
}

TEST(FakeKeyStore, LookupsRefreshAsAsked) {
    FakeKeyStore store;
    store.addMediumKey("first", kPrivateKey, 11);

    EXPECT_THROW(store.findKeyByAlias("", true), EmptyKeyAlias);
    EXPECT_EQ(store.refreshes, 0);

    store.findKeyByAlias("first", false);
    EXPECT_EQ(store.refreshes, 1);  // without cachedFirst: exactly one refresh
    store.findKeyByAlias("first", true);
    EXPECT_EQ(store.refreshes, 1);  // found in the key map

    store.addMediumKey("second", kPrivateKey, 22);  // appears after the last refresh
    EXPECT_EQ(store.findKeyByAlias("second", true)->alias(), "second");
    EXPECT_EQ(store.refreshes, 2);

    EXPECT_THROW(store.findKeyByAlias("third", true), KeyNotFound);
    EXPECT_EQ(store.refreshes, 3);
    EXPECT_THROW(store.findKeyByAlias("third", false), KeyNotFound);
    EXPECT_EQ(store.refreshes, 4);

    store.addMediumKey("third", kPrivateKey, 33);
    EXPECT_EQ(store.findKeyByExternalId(33, true)->alias(), "third");
    EXPECT_EQ(store.refreshes, 5);
    EXPECT_EQ(store.findKeyByExternalId(22, true)->alias(), "second");
    EXPECT_EQ(store.refreshes, 5);
    EXPECT_THROW(store.findKeyByExternalId(44, false), KeyNotFound);
    EXPECT_EQ(store.refreshes, 6);

    EXPECT_EQ(store.keys().size(), 3u);
    EXPECT_EQ(store.updatedKeys().size(), 3u);
    EXPECT_EQ(store.refreshes, 7);
    EXPECT_THROW(store.addKey(std::make_shared<KeyRecord>()), EmptyKeyAlias);
}

TEST(FakeKeyStore, PinCacheIsMaskedAndKeyedByTheStoreId) {
    FakeKeyStore store;
    store.setHasPin(true);
    EXPECT_THROW(store.getPin(), PinRequired);
    EXPECT_FALSE(store.isPinSet());

    EXPECT_THROW(store.setPin(u"0000"), PinRequired);  // refused by the medium: not cached
    EXPECT_THROW(store.getPin(), PinRequired);
    store.setPin(u"4321");
    EXPECT_EQ(store.getPin(), u"4321");
    EXPECT_TRUE(store.isPinSet());
    ASSERT_EQ(SecretCacheProbe::pinEntries(store).size(), 1u);
    const auto& [id, masked] = *SecretCacheProbe::pinEntries(store).begin();
    EXPECT_EQ(id, "fake-store");
    EXPECT_NE(masked, u"4321");  // a zero mask is a 2^-64 chance

    // Another id does not reach the PIN cached under the old one.
    store.setId("other-store");
    EXPECT_THROW(store.getPin(), PinRequired);
    store.forgetPin();
    store.setId("fake-store");
    EXPECT_EQ(store.getPin(), u"4321");
    store.forgetPin();
    EXPECT_THROW(store.getPin(), PinRequired);
}

TEST(FakeKeyStore, DefaultPinWhileThePinIsToBeChanged) {
    testsupport::ScopedHome home;
    FakeKeyStore store;
    store.cachePin(u"4321");
    store.setPinToBeChanged(true);
    EXPECT_EQ(store.getPin(), u"12345678");  // the built-in default

    platform::registry::writeString(kHostSettingsKey, kDefaultPinValue, "87654321");
    EXPECT_EQ(store.getPin(), u"87654321");  // the setting

    store.cachePin(u"4321");
    EXPECT_FALSE(store.isPinToBeChanged());
    EXPECT_EQ(store.getPin(), u"4321");
}

TEST(FakeKeyStore, KeyPasswordsAreKeptUnderTheTrimmedAlias) {
    FakeKeyStore store;
    store.addMediumKey("key", kPrivateKey);
    const Key key = store.findKeyByAlias("key", false);

    store.cacheKeyPassword("  key\t", u"пароль");
    EXPECT_EQ(store.getKeyPassword("key"), u"пароль");
    EXPECT_TRUE(store.isKeyPasswordSet(key));
    EXPECT_NE(SecretCacheProbe::keyPasswordEntries(store).at("key"), u"пароль");

    store.publicKey(key, true);
    store.forgetKey(key);
    EXPECT_EQ(store.keys().count("key"), 1u);
    try {
        store.getKeyPassword("key");
        FAIL() << "no error";
    } catch (const PasswordRequired& e) {
        EXPECT_EQ(e.alias(), "key");
    }
    store.publicKey(key, true);
    EXPECT_EQ(store.publicKeyReads, 2);  // forgetKey dropped the cached public key

    store.cacheKeyPassword("key", u"1");
    store.cachePin(u"2");
    store.clearCache();
    EXPECT_TRUE(SecretCacheProbe::pinEntries(store).empty());
    EXPECT_TRUE(SecretCacheProbe::keyPasswordEntries(store).empty());
    EXPECT_TRUE(store.keys().empty());
    store.findKeyByAlias("key", false);
    store.publicKey(key, true);
    EXPECT_EQ(store.publicKeyReads, 3);
}

TEST(FakeKeyStore, WipedSecretsLeaveZerosBehind) {
    std::u16string secret = u"a secret longer than the small-string buffer";
    const char16_t* units = secret.data();
    const size_t length = secret.size();
    wipeWideString(secret);
    EXPECT_TRUE(secret.empty());
    // clear() keeps the buffer, so its former units can still be looked at.
    ASSERT_EQ(secret.data(), units);
    EXPECT_TRUE(std::all_of(units, units + length, [](char16_t u) { return u == 0; }));

    const std::u16string mask = makeCacheMask();
    EXPECT_EQ(mask.size(), 32u);
    const std::u16string text = u"0123456789012345678901234567890123456789";
    EXPECT_EQ(maskWideString(maskWideString(text, mask), mask), text);
    EXPECT_EQ(maskWideString(text, std::u16string(32, u'\0')), text);
}

TEST(FakeKeyStore, RawSignSwapsGostSignatureHalvesOutsideUMarvMode) {
    FakeKeyStore store;
    store.addMediumKey("key", kPrivateKey);
    const Key key = store.findKeyByAlias("key", false);
    for (uint8_t i = 0; i < 64; ++i) {
        store.fixedSignature.push_back(i);
    }
    Bytes swapped;
    for (uint8_t i = 0; i < 64; ++i) {
        swapped.push_back(static_cast<uint8_t>((i + 32) % 64));
    }
    EXPECT_EQ(store.rawSign(key, {{1}, {2}}, false, {}), (std::vector<Bytes>{swapped, swapped}));
    EXPECT_EQ(store.rawSign(key, {{1}}, true, {}), std::vector<Bytes>{store.fixedSignature});

    key->setSignAlgorithm(Algorithm(a::kSha256WithRsa));
    EXPECT_THROW(store.rawSign(key, {{1}}, false, {Algorithm(a::kSha256)}),
                 FunctionNotImplemented);  // rsaSign of a store without RSA
    // Neither GOST nor RSA (the record keeps it though it pairs with no digest).
    EXPECT_THROW(key->setSignAlgorithm(Algorithm(a::kSha256)), UnsupportedAlgorithm);
    EXPECT_THROW(store.rawSign(key, {{1}}, false, {}), UnknownAlgorithm);
}

TEST(FakeKeyStore, PublicKeysComeInCertificateOrderUnlessAskedForTheStoreOrder) {
    FakeKeyStore store;
    store.addMediumKey("key", kPrivateKey);
    const Key key = store.findKeyByAlias("key", false);
    const Bytes storeOrder = store.getPublicKey(key).gostKey();
    store.publicKeyReads = 0;

    EXPECT_EQ(store.publicKey(key, true).gostKey(), storeOrder);
    Bytes certificateOrder = storeOrder;
    std::reverse(certificateOrder.begin(), certificateOrder.begin() + 32);
    std::reverse(certificateOrder.begin() + 32, certificateOrder.end());
    EXPECT_EQ(store.publicKey(key, false).gostKey(), certificateOrder);
    EXPECT_EQ(store.publicKeyReads, 1);

    const PublicKeyInfo info = store.subjectPublicKeyInfo(key);
    EXPECT_EQ(info.algorithm, Algorithm(a::kGost3410_2001));
    EXPECT_EQ(info.paramsOid, "1.2.643.2.2.35.1");
    EXPECT_EQ(info.digestParamsOid, "1.2.643.2.2.30.1");
    EXPECT_EQ(info.key.gostKey(), certificateOrder);

    FakeKeyStore other;
    other.addMediumKey("rsa", kPrivateKey);
    const Key rsa = other.findKeyByAlias("rsa", false);
    rsa->setSignAlgorithm(Algorithm(a::kRsaEncryption));
    EXPECT_THROW(other.publicKey(rsa, false), FunctionNotImplemented);
    EXPECT_THROW(rsa->setSignAlgorithm(Algorithm(a::kSha256)), UnsupportedAlgorithm);
    EXPECT_THROW(other.publicKey(rsa, false), UnknownPublicKeyType);
}

TEST(FakeKeyStore, CertificateSearchSkipsListsTheStoreDoesNotHave) {
    FakeKeyStore store;
    const X509 user(Bytes{0xAA}, Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
    store.certificateLists[kUserCertificateList] = {user};
    EXPECT_EQ(store.findCertificate({0xAA}, {2, 1}, false), user);
    EXPECT_THROW(store.findCertificate({0xBB}, {2, 1}, true), CertificateNotFound);

    // A certificate that reached the medium after the list was cached.
    const X509 later(Bytes{0xBB}, Bytes{0x30, 0x03, 0x02, 0x01, 0x02});
    store.certificateLists[kUserCertificateList].push_back(later);
    store.updateCertificateList(kUserCertificateList);
    store.certificateLists[kUserCertificateList] = {user};
    EXPECT_EQ(store.findCertificate({0xBB}, {1}, true), later);  // from the cache
    EXPECT_THROW(store.findCertificate({0xBB}, {1}, false), CertificateNotFound);

    store.removeCachedCertificate({0xAA}, kUserCertificateList);
    store.addCachedCertificate(later, 3);
    store.addCachedCertificate(later, 3);
    store.certificateLists.erase(kUserCertificateList);
    EXPECT_THROW(store.findCertificate({0xAA}, {2, 1}, false), FunctionNotImplemented);
}

TEST(FakeKeyStore, CmsSignNeedsASignaturePerAttributeSet) {
    FakeKeyStore store;
    store.addMediumKey("key", kPrivateKey);
    const Key key = store.findKeyByAlias("key", false);
    store.signatureCount = 1;
    pkcs9::Attributes attributes;
    attributes.addValue(oid::kContentType, der::encodeOid(oid::kCmsData));
    EXPECT_EQ(store.cmsSign(key, {attributes}, false).size(), 1u);
    EXPECT_THROW(store.cmsSign(key, {attributes, attributes}, false), std::out_of_range);
}

TEST(FakeKeyStore, RequestPemHasLinesOf64Characters) {
    FakeKeyStore store;
    store.addMediumKey("key", kPrivateKey);
    const Key key = store.findKeyByAlias("key", false);
    Pkcs10RequestInfo info;
    info.subject.commonName = std::string(180, 'x');
    info.publicKeyInfo = store.subjectPublicKeyInfo(key);
    const Bytes requestInfo = info.encode();
    ASSERT_GT(requestInfo.size(), 250u);

    const Bytes pemBytes = store.pkcs10Sign(key, requestInfo, false, Algorithm());
    const std::string pem(pemBytes.begin(), pemBytes.end());
    const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----\n";
    const std::string end = "-----END CERTIFICATE REQUEST-----";
    ASSERT_EQ(pem.substr(0, begin.size()), begin);
    ASSERT_EQ(pem.substr(pem.size() - end.size()), end);
    const std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
    size_t offset = 0;
    while (offset < body.size()) {
        const size_t newline = body.find('\n', offset);
        ASSERT_NE(newline, std::string::npos);
        const size_t lineLength = newline - offset;
        offset = newline + 1;
        EXPECT_TRUE(lineLength == 64 || offset == body.size()) << lineLength;
    }
    // GOST signatures differ from call to call: compare what was signed.
    const Pkcs10 fromPem(pkcs10::pem_to_x509(pemBytes));
    const Pkcs10 fromDer(store.pkcs10Sign(key, requestInfo, true, Algorithm()));
    EXPECT_EQ(fromPem.requestInfo(), requestInfo);
    EXPECT_EQ(fromDer.requestInfo(), requestInfo);
    EXPECT_EQ(fromPem.signatureAlgorithmOid(), "1.2.643.2.2.19");

    // A request for another key is refused.
    store.addMediumKey("other", utils::fromHex("0102030405060708090A0B0C0D0E0F10111213141516171819"
                                               "1A1B1C1D1E1F20"));
    const Key other = store.findKeyByAlias("other", false);
    EXPECT_THROW(store.pkcs10Sign(other, requestInfo, true, Algorithm()), InvalidKeyForPkcs10);
}

// A store's crypto type without the exception: the store's own type where it
// has one, empty text where cryptoType is not implemented.
TEST(FakeKeyStore, CryptoTypeIfAnyAnswersWithoutThrowing) {
    FakeKeyStore typed;
    EXPECT_EQ(typed.cryptoTypeIfAny(), typed.cryptoType());
    class TypelessStore : public FakeKeyStore {
    public:
        std::string cryptoType() override { throw FunctionNotImplemented(); }
    };
    TypelessStore typeless;
    EXPECT_EQ(typeless.cryptoTypeIfAny(), "");
}

TEST(FakeKeyStore, OptionalOperationsAreNotImplemented) {
    FakeKeyStore store;
    const Key key = std::make_shared<KeyRecord>();
    EXPECT_FALSE(store.needInitRND());
    EXPECT_THROW(store.initRND(nullptr), FunctionNotImplemented);
    EXPECT_THROW(store.createNewRsaKey("k", 0, u"", 2048), FunctionNotImplemented);
    EXPECT_THROW(store.importCertificateCrl({}), FunctionNotImplemented);
    EXPECT_THROW(store.cmsEncrypt({}, {}, Algorithm()), FunctionNotImplemented);
    std::vector<std::optional<Bytes>> results;
    EXPECT_THROW(store.cmsDecrypt(results, {}), FunctionNotImplemented);
    EXPECT_THROW(store.getRsaPublicKey(key), FunctionNotImplemented);
    EXPECT_THROW(store.rsaSign(key, {}, {}), FunctionNotImplemented);
    EXPECT_EQ(makeCryptoKeyId("C:/keys/store.dat", "key"), "C:/keys/store.dat_key");
}

}  // namespace

}  // namespace key_store_test
