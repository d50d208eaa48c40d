// The Zembra device with keys: the simulated device in a vpcd reader, its
// mock vendor module keeping the objects on the device's applet, our
// Crypto-COM library doing the cryptography, and OpenSSL with its GOST
// engine checking the signatures.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/algorithm_entries.h"
#include "pki/crypto/streebog.h"
#include "pki/der.h"
#include "pki/pkcs9_attributes.h"
#include "pki/x509.h"
#include "signer/csp/crypto_com.h"
#include "signer/pkcs11/zembra_ccom.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/ccom_test_support.h"
#include "signer/testing/crypto_com_seam.h"
#include "tests/cards/pcscd_service.h"
#include "tests/cards/vpcd_client.h"
#include "tests/cards/zembra_card.h"
#include "tests/support/gost_test_ca.h"
#include "tests/support/test_support.h"

namespace {

using cards::ZembraCard;

const std::string kModuleDir = QUOLT_ZEMBRA_MODULE_DIR;
const std::u16string kPin = u"351806";
const std::u16string kKeyPassword = u"ключ zembra";
const Algorithm kGost2012(algorithms::kGost3410_2012_256WithGost3411_2012_256);
const std::string kParamsA = "1.2.643.2.2.35.1";
// CKA_PRIVATE as the applet names it.
const Bytes kPrivateTag = {0x02, 0x00, 0x00, 0x00};
const Bytes kLabelTag = {0x03, 0x00, 0x00, 0x00};

class ZembraCcomIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        reader_ = cards::PcscdService::instance().readerName(client_.port());
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        setZembraPkcs11Path(kModuleDir.data(), kModuleDir.size());
        useLibrary("ccom35");
        client_.insert();
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, true)) << client_.lastError();
    }
    void TearDown() override {
        client_.remove();
        EXPECT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        setZembraPkcs11Path(nullptr, 0);
        replaceCryptoComInstance(nullptr);
    }
    void useLibrary(const std::string& release) {
        library_ = std::make_unique<ccomtest::StagedLibrary>(release);
        replaceCryptoComInstance(std::make_shared<CryptoCom>(library_->folders()));
    }
    // A store object of its own, with the device PIN checked and cached.
    std::shared_ptr<ZembraCcom> openStore() {
        auto store = std::make_shared<ZembraCcom>(reader_);
        store->setPin(kPin);
        return store;
    }
    // A store whose token holds a key container and one key.
    std::pair<std::shared_ptr<ZembraCcom>, KeyStore::Key> storeWithKey() {
        auto store = openStore();
        EXPECT_FALSE(store->needInitRND()) << "the self-seeding library makes the container";
        auto key = store->createNewKey("signer", 1, kGost2012, kParamsA, "", kKeyPassword);
        return {store, key};
    }
    // The objects of the token whose label is the text.
    std::vector<uint8_t> objectsLabelled(const std::string& label) {
        std::vector<uint8_t> found;
        for (const auto& [number, object] : card_.objects()) {
            const auto held = object.attributes.find(kLabelTag);
            if (held != object.attributes.end() &&
                held->second == Bytes(label.begin(), label.end())) {
                found.push_back(number);
            }
        }
        return found;
    }

    ZembraCard card_;
    cards::VpcdClient client_{card_, cards::PcscdService::instance().firstPort()};
    std::string reader_;
    std::unique_ptr<ccomtest::StagedLibrary> library_;
};

TEST_F(ZembraCcomIntegration, KeyOnTheDeviceSignsForOpenSsl) {
    auto [store, key] = storeWithKey();
    EXPECT_EQ(store->id(), "19-08-87-43");
    EXPECT_EQ(store->cryptoType(), "qzm");

    // A second store object finds the key through the module alone.
    auto reopened = openStore();
    reopened->updateKeysInfo();
    const auto listed = reopened->keys();
    ASSERT_EQ(listed.count("signer"), 1u);
    const KeyStore::Key found = listed.at("signer");
    EXPECT_EQ(found->signAlgorithm().oid(), kGost2012.oid());
    EXPECT_EQ(found->paramsOid(), kParamsA);
    EXPECT_THROW(reopened->getPublicKey(found), PasswordRequired);
    reopened->setKeyPassword(found, kKeyPassword);

    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "public.der", reopened->subjectPublicKeyInfo(found).encode());
    const auto issued =
        testsupport::certifyCardKey(folder, "gost2012_256", "zembra-user", "0x0701");
    ASSERT_EQ(issued.exitCode, 0) << issued.output;
    const Bytes der = testsupport::readFile(folder / "user.der");
    EXPECT_EQ(reopened->importUserCertificate(found, der), Bytes({'s', 'i', 'g', 'n', 'e', 'r'}));
    const auto certificates = reopened->certificateList(1);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(certificates[0].id(), Bytes({'s', 'i', 'g', 'n', 'e', 'r'}));
    EXPECT_THROW(reopened->certificateList(0), FunctionNotImplemented);

    const Bytes content = testsupport::bytesOf("confirmed on the Zembra");
    testsupport::writeFile(folder / "content.bin", content);
    pkcs9::Attributes attributes;
    attributes.addValue("1.2.840.113549.1.9.3", der::encodeOid("1.2.840.113549.1.7.1"));
    attributes.addValue("1.2.840.113549.1.9.4",
                        der::encodeOctetString(icrypto::streebogDigest(32, content)));
    found->setCertificate(certificates[0]);
    const auto signedData = reopened->signByCert(certificates[0], {attributes}, false);
    ASSERT_EQ(signedData.size(), 1u);
    testsupport::writeFile(folder / "signature.p7s", signedData[0].encode(true));
    const auto verified = testsupport::verifyCardCms(folder);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;

    // Key material and records are readable only after login.
    for (const std::string label : {"CCOM_PSE", "signer"}) {
        const auto numbers = objectsLabelled(label);
        EXPECT_FALSE(numbers.empty()) << label;
        for (const uint8_t number : numbers) {
            EXPECT_EQ(card_.attribute(number, kPrivateTag), Bytes{0x01}) << label;
        }
    }
    EXPECT_FALSE(card_.devicePinSessionOpen());

    reopened->deleteKey(found);
    EXPECT_TRUE(objectsLabelled("signer").empty());
    reopened->updateKeysInfo();
    EXPECT_TRUE(reopened->keys().empty());
}

TEST_F(ZembraCcomIntegration, WrongPasswordsAreCountedOnTheDevice) {
    storeWithKey();
    auto store = openStore();
    const KeyStore::Key key = store->updatedKeys().at("signer");
    const auto attempt = [&](const std::u16string& password) -> int {
        try {
            store->setKeyPassword(key, password);
            return -1;
        } catch (const InvalidPassword& e) {
            return e.attemptsLeft();
        } catch (const KeyBlocked&) {
            return 0;
        }
    };
    EXPECT_EQ(attempt(u"wrong"), 15);
    EXPECT_EQ(attempt(u"wrong"), 14);
    EXPECT_EQ(attempt(kKeyPassword), -1) << "a right password resets the count";
    EXPECT_TRUE(store->isKeyPasswordSet(key));
    std::vector<int> left;
    for (int i = 0; i < 16; ++i) {
        left.push_back(attempt(u"wrong"));
    }
    EXPECT_EQ(left, (std::vector<int>{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(attempt(kKeyPassword), 0) << "blocked for the right password too";
    EXPECT_FALSE(store->isKeyPasswordSet(key));
    // Another store object of another process sees the same count.
    auto other = openStore();
    EXPECT_THROW(other->setKeyPassword(other->updatedKeys().at("signer"), kKeyPassword),
                 KeyBlocked);
}

TEST_F(ZembraCcomIntegration, DeviceRefusalsBecomeTheStoresErrors) {
    auto [store, key] = storeWithKey();

    // A token with room for the new key's encoding but not for its record:
    // nothing of the new key is left behind.
    std::vector<uint8_t> free;
    const auto held = card_.objects();
    for (unsigned n = 0x80; n <= 0xFF; ++n) {
        if (held.count(static_cast<uint8_t>(n)) == 0) {
            free.push_back(static_cast<uint8_t>(n));
        }
    }
    ASSERT_GT(free.size(), 1u);
    free.pop_back();
    for (const uint8_t n : free) {
        card_.putObject(n, ZembraCard::kData);
    }
    EXPECT_THROW(store->createNewKey("second", 1, kGost2012, kParamsA, "", kKeyPassword),
                 CardIsFull);
    EXPECT_TRUE(objectsLabelled("second").empty());
    EXPECT_EQ(store->keys().count("second"), 0u);
    for (const uint8_t n : free) {
        card_.removeObject(n);
    }

    // A wrong PIN at the module's login reports the device's tries.
    struct PinCase {
        uint8_t triesLeft;
        int reported;  // 0: PinBlocked
    };
    for (const PinCase c : {PinCase{7, 7}, PinCase{0, 0}}) {
        auto wrongPin = std::make_shared<ZembraCcom>(reader_);
        wrongPin->cachePin(u"000000");
        card_.setTriesLeft(c.triesLeft);
        try {
            wrongPin->updateKeysInfo();
            ADD_FAILURE() << "a wrong PIN logged in";
        } catch (const InvalidPassword& e) {
            EXPECT_EQ(e.attemptsLeft(), c.reported);
        } catch (const PinBlocked&) {
            EXPECT_EQ(c.reported, 0);
        }
    }
    card_.setTriesLeft(ZembraCard::kMaxTries);
    auto noPin = std::make_shared<ZembraCcom>(reader_);
    EXPECT_THROW(noPin->updateKeysInfo(), PinRequired);

    // The package that cannot work with the device's keys.
    useLibrary("ccom33");
    auto refused = openStore();
    EXPECT_THROW(refused->setKeyPassword(refused->updatedKeys().at("signer"), kKeyPassword),
                 ZembraCryptoComPackageError);
}

}  // namespace
