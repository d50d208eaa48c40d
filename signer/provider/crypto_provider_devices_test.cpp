// The provider over devices in PC/SC readers: listing, errors, pruning,
// selection and the device fields of the key-store description.

#include <gtest/gtest.h>

#include <filesystem>

#include "pki/pem.h"
#include "pki/x509_errors.h"
#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/detection_test_support.h"
#include "signer/testing/provider_test_support.h"
#include "tests/support/test_support.h"

namespace crypto_provider_devices_test {

namespace {

using testsupport::FakeDevice;

class DeviceSources : public testsupport::FakeSources {
public:
    int listings = 0;

    std::vector<std::string> readers() override {
        ++listings;
        return FakeSources::readers();
    }
    // The versions of open devices, as the machine's sources give them.
    std::string version(const std::string& cryptoType, const OpenStores& open) override {
        return std::to_string(findHwDeviceByCryptoType(cryptoType, open)->version());
    }
};

class ProviderDevicesTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeDevice> placeDevice(const std::string& reader, const std::string& id,
                                            DeviceClass deviceClass) {
        auto device = std::make_shared<FakeDevice>(id, testsupport::deviceInfoOf(deviceClass));
        sources_->readerNames.push_back(reader);
        sources_->readerDevices[reader] = [device] { return device; };
        return device;
    }
    void placeFailure(const std::string& reader, std::function<void()> fail) {
        sources_->readerNames.push_back(reader);
        sources_->readerDevices[reader] = [fail]() -> std::shared_ptr<KeyStore> {
            fail();
            return nullptr;
        };
    }

    std::shared_ptr<DeviceSources> sources_ = std::make_shared<DeviceSources>();
    std::shared_ptr<CryptoProviderRU> provider_ = std::make_shared<CryptoProviderRU>(sources_);
};

TEST_F(ProviderDevicesTest, ListingGivesDeviceIdsAndRecordsOtherReadersErrors) {
    placeDevice("Reader A", "serial-a", DeviceClass::RuToken2);
    placeFailure("Empty reader", [] { throw DeviceNotFound(); });
    // pcsc-lite's answer for a reader without a card.
    placeFailure("Empty pcsc-lite reader",
                 [] { throw ScardException(0x8010000C, "No smart card inserted."); });
    placeFailure("Plain reader", [] { throw UnknownDevice(); });
    placeDevice("Reader B", "serial-b", DeviceClass::JaCarta);
    placeFailure("Odd reader", [] { throw 42; });
    placeFailure("Busy reader", [] { throw ScardException(0x8010000B, "Sharing violation."); });

    EXPECT_EQ(provider_->keyStoreList(keystore_kind::kToken),
              (std::vector<std::string>{"serial-a", "serial-b"}));
    EXPECT_EQ(provider_->keyStoreErrors(),
              (std::map<std::string, std::string>{{"Busy reader", "Sharing violation."},
                                                  {"Plain reader", UnknownDevice().what()}}));
}

TEST_F(ProviderDevicesTest, ListingAgainKeepsOpenObjectsAndPrunesPulledCards) {
    // Only the first object of serial-a is marked.
    placeDevice("Reader A", "serial-a", DeviceClass::RuToken)->setUserPinLocked(true);
    placeDevice("Reader B", "serial-b", DeviceClass::RuToken);
    provider_->keyStoreList(keystore_kind::kToken);
    provider_->selectKeyStore(keystore_kind::kToken, "serial-a", false);

    // The same token answers with a new object; the card in B is pulled.
    sources_->readerDevices["Reader A"] = [] {
        return std::make_shared<FakeDevice>("serial-a",
                                            testsupport::deviceInfoOf(DeviceClass::RuToken));
    };
    sources_->readerDevices.erase("Reader B");
    EXPECT_EQ(provider_->keyStoreList(keystore_kind::kToken), std::vector<std::string>{"serial-a"});
    EXPECT_TRUE(provider_->getKeyStoreInfo().isUserPinLocked);

    // The current device itself pulled out.
    sources_->readerDevices.erase("Reader A");
    provider_->keyStoreList(keystore_kind::kToken);
    EXPECT_THROW(provider_->getKeyStoreInfo(), KeyStoreNotSelected);
    EXPECT_THROW(provider_->selectKeyStore(keystore_kind::kToken, "serial-b", false),
                 DeviceNotFound);
}

TEST_F(ProviderDevicesTest, ListingOneKindLeavesStoresOfOtherKindsOpen) {
    auto file = std::make_shared<testsupport::EditableFakeStore>();
    sources_->stores["keys.dat"] = file;
    provider_->selectKeyStore(keystore_kind::kKeyStoreFile, "keys.dat", false);
    placeDevice("Reader A", "serial-a", DeviceClass::RuToken);
    provider_->keyStoreList(keystore_kind::kToken);
    EXPECT_EQ(provider_->keyStoreList(keystore_kind::kZembra), std::vector<std::string>{});
    EXPECT_EQ(provider_->getKeyStoreInfo().id, file->id());
    provider_->selectKeyStore(keystore_kind::kToken, "serial-a", false);
}

TEST_F(ProviderDevicesTest, SelectedDeviceDescribesItsChipNameAndLocks) {
    const auto device = placeDevice("Reader A", "serial-a", DeviceClass::Lumvex);
    device->setUserPinLocked(true);
    device->lumvexSign = true;
    provider_->selectKeyStore(keystore_kind::kToken, "serial-a", false);

    const KeyStoreInfo info = provider_->getKeyStoreInfo();
    EXPECT_EQ(info.id, "serial-a");
    EXPECT_EQ(info.cryptoType, "lumvex_1");
    EXPECT_EQ(info.chipType, crypto::formatChipType("ST19", 5));
    EXPECT_EQ(info.shortName, crypto::getCryptoShortName("lumvex_1"));
    EXPECT_TRUE(info.isUserPinLocked);
    EXPECT_FALSE(info.isAdminPinLocked);
    EXPECT_TRUE(info.isLumvexSignSupported);
}

TEST_F(ProviderDevicesTest, VersionOfADeviceTypeListsTheReadersOnceWhenNoneIsOpen) {
    placeDevice("Reader A", "serial-a", DeviceClass::RuToken2);
    EXPECT_EQ(provider_->cryptoTypeVersion("rutoken_2"), "401");
    EXPECT_EQ(sources_->listings, 1);
    EXPECT_EQ(provider_->cryptoTypeVersion("rutoken_2"), "401");
    EXPECT_EQ(sources_->listings, 1);

    EXPECT_EQ(provider_->cryptoTypeVersion("rutoken_3"), "null");
    EXPECT_EQ(sources_->listings, 2);
}

TEST(FindHwDeviceByCryptoType, TakesTheFirstDeviceInKeyOrderOfExactlyThatType) {
    using testsupport::deviceInfoOf;
    const auto later = std::make_shared<FakeDevice>("b", deviceInfoOf(DeviceClass::RuToken2));
    const auto first = std::make_shared<FakeDevice>("a", deviceInfoOf(DeviceClass::RuToken2));
    std::map<std::string, std::shared_ptr<KeyStore>> open{
        {"b", later},
        {"a", first},
        {"0", std::make_shared<FakeDevice>("0", deviceInfoOf(DeviceClass::RuToken2100))}};
    EXPECT_EQ(findHwDeviceByCryptoType("rutoken_2", open).get(),
              static_cast<HardwareDevice*>(first.get()));

    // A store of that type that is no device is passed over.
    const std::map<std::string, std::shared_ptr<KeyStore>> others{
        {"file", std::make_shared<testsupport::EditableFakeStore>()},
        {"other", std::make_shared<FakeDevice>("x", deviceInfoOf(DeviceClass::JaCarta))}};
    EXPECT_THROW(findHwDeviceByCryptoType("rutoken_2", others), DeviceNotFound);
    EXPECT_THROW(findHwDeviceByCryptoType(others.at("file")->cryptoType(), others), DeviceNotFound);
}

// A device that opens the messages whose first byte is its mark (the
// plaintext is the rest) and encrypts by prefixing its mark.
class EnvelopeDevice : public FakeDevice {
public:
    EnvelopeDevice(const std::string& id, uint8_t mark)
        : FakeDevice(id, testsupport::deviceInfoOf(DeviceClass::RuToken2)), mark_(mark) {}

    int decryptCalls = 0;
    std::vector<X509> recipients;
    Algorithm algorithm;

    void cmsDecrypt(std::vector<std::optional<Bytes>>& results,
                    const std::vector<Bytes>& messages) override {
        ++decryptCalls;
        for (size_t i = 0; i < messages.size(); ++i) {
            if (!messages[i].empty() && messages[i][0] == mark_) {
                results[i] = Bytes(messages[i].begin() + 1, messages[i].end());
            }
        }
    }
    std::vector<Bytes> cmsEncrypt(const std::vector<Bytes>& data, const std::vector<X509>& to,
                                  const Algorithm& with) override {
        recipients = to;
        algorithm = with;
        std::vector<Bytes> envelopes;
        for (Bytes item : data) {
            item.insert(item.begin(), mark_);
            envelopes.push_back(std::move(item));
        }
        return envelopes;
    }

private:
    uint8_t mark_;
};

class ProviderEncryptionTest : public ProviderDevicesTest {
protected:
    std::shared_ptr<EnvelopeDevice> placeEnvelopeDevice(const std::string& reader,
                                                        const std::string& id, uint8_t mark) {
        auto device = std::make_shared<EnvelopeDevice>(id, mark);
        sources_->readerNames.push_back(reader);
        sources_->readerDevices[reader] = [device] { return device; };
        return device;
    }
};

TEST_F(ProviderEncryptionTest, DecryptionSplitAcrossDevicesFillsTheList) {
    const auto first = placeEnvelopeDevice("Reader A", "serial-a", 0xA1);
    const auto second = placeEnvelopeDevice("Reader B", "serial-b", 0xB2);
    provider_->keyStoreList(keystore_kind::kToken);
    const std::vector<Bytes> messages{{0xB2, 'o', 'n', 'e'}, {0xA1, 't', 'w', 'o'}};
    EXPECT_EQ(provider_->cmsDecrypt(messages, "rutoken_2"),
              (std::vector<Bytes>{{'o', 'n', 'e'}, {'t', 'w', 'o'}}));
    EXPECT_EQ(first->decryptCalls, 1);
    EXPECT_EQ(second->decryptCalls, 1);
    // The device that completed the list is the current store.
    EXPECT_EQ(provider_->getKeyStoreInfo().id, "serial-b");
    // Nothing to open: done as soon as one device of the type is open.
    EXPECT_TRUE(provider_->cmsDecrypt({}, "rutoken_2").empty());
    EXPECT_EQ(sources_->listings, 1);
}

// An envelope of empty content is opened like any other: it neither sends
// the search to further devices nor keeps the rest of the batch back.
TEST_F(ProviderEncryptionTest, AnEmptyContentIsAResultOfItsOwn) {
    const auto first = placeEnvelopeDevice("Reader A", "serial-a", 0xA1);
    const auto second = placeEnvelopeDevice("Reader B", "serial-b", 0xB2);
    provider_->keyStoreList(keystore_kind::kToken);
    EXPECT_EQ(provider_->cmsDecrypt({{0xA1}, {0xA1, 'x'}}, "rutoken_2"),
              (std::vector<Bytes>{{}, {'x'}}));
    EXPECT_EQ(first->decryptCalls + second->decryptCalls, 1);
    EXPECT_EQ(sources_->listings, 1);
    // Split across the devices, the empty entry kept from the first.
    EXPECT_EQ(provider_->cmsDecrypt({{0xA1}, {0xB2, 'y'}}, "rutoken_2"),
              (std::vector<Bytes>{{}, {'y'}}));
    EXPECT_EQ(sources_->listings, 1);
}

TEST_F(ProviderEncryptionTest, NoDeviceCompletingTheListIsDeviceNotFoundAfterOneRelisting) {
    const auto only = placeEnvelopeDevice("Reader A", "serial-a", 0xA1);
    provider_->keyStoreList(keystore_kind::kToken);
    const std::vector<Bytes> messages{{0xA1, 'x'}, {0xC3, 'y'}};
    EXPECT_THROW(provider_->cmsDecrypt(messages, "rutoken_2"), DeviceNotFound);
    EXPECT_EQ(sources_->listings, 2);
    EXPECT_EQ(only->decryptCalls, 2);
    // No device of the type at all: the same after the relisting.
    EXPECT_THROW(provider_->cmsDecrypt(messages, "kamvo"), DeviceNotFound);
    EXPECT_EQ(sources_->listings, 3);
}

TEST_F(ProviderEncryptionTest, EncryptionGoesToTheFirstDeviceOfTheType) {
    const auto device = placeEnvelopeDevice("Reader A", "serial-a", 0xA1);
    const Bytes certificate =
        pemToDerCertificate(testsupport::readFile(std::filesystem::path(__FILE__).parent_path() /
                                                  "../../tests/fixtures/keystore/certificate.pem"));
    const auto envelopes =
        provider_->cmsEncrypt({{'d'}}, {certificate}, "1.2.643.2.2.21", "rutoken_2");
    EXPECT_EQ(envelopes, (std::vector<Bytes>{{0xA1, 'd'}}));
    ASSERT_EQ(device->recipients.size(), 1u);
    EXPECT_EQ(device->recipients[0].der(), certificate);
    EXPECT_EQ(device->algorithm.name(), "GOST 28147-89");
    EXPECT_EQ(provider_->getKeyStoreInfo().id, "serial-a");
    EXPECT_THROW(provider_->cmsEncrypt({{'d'}}, {certificate}, "1.2.3", "rutoken_2"),
                 UnsupportedAlgorithm);
}

TEST_F(ProviderEncryptionTest, OtherCryptoTypesHaveNoEncryption) {
    placeEnvelopeDevice("Reader A", "serial-a", 0xA1);
    for (const char* type : {"std", "jacarta", "rutoken", "messagepro", ""}) {
        EXPECT_THROW(provider_->cmsEncrypt({{'d'}}, {}, "1.2.643.2.2.21", type),
                     FunctionNotImplemented)
            << type;
        EXPECT_THROW(provider_->cmsDecrypt({{'d'}}, type), FunctionNotImplemented) << type;
    }
    EXPECT_EQ(sources_->listings, 0);
}

}  // namespace

}  // namespace crypto_provider_devices_test
