#pragma once

// Key stores held in memory for the provider's tests, and the sources that
// hand them to a provider. Header-only; not part of the library.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "signer/provider/crypto_provider_ru.h"
#include "signer/provider/key_store_sources.h"
#include "signer/testing/fake_key_store.h"

namespace testsupport {

// A fake store whose keys can be renamed, numbered, deleted and made, whose
// certificates are looked up separately from the key records, and which
// notices when two calls are inside it at once.
class EditableFakeStore : public FakeKeyStore {
public:
    explicit EditableFakeStore(int32_t kind = keystore_kind::kKeyStoreFile) : FakeKeyStore(kind) {}

    // The certificates findCertificateByKey answers, by alias.
    std::map<std::string, X509> storedCertificates;
    // Keys that createNewKey makes appear on the medium under this alias
    // instead (empty: under the alias asked for).
    std::string madeKeyAlias;
    // The id the store reports once a key has been made (containers named
    // by their key).
    std::string idAfterCreate;
    // How long sign lingers, so that overlapping calls would meet.
    std::chrono::milliseconds signDelay{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    void setKeyExternalId(const Key& key, uint64_t id) override {
        medium.at(key->alias()).record.setExternalKeyId(id);
        updateKeysInfo();
    }
    void changeKeyAlias(const Key& key, const std::string& newAlias) override {
        MediumKey moved = medium.at(key->alias());
        medium.erase(key->alias());
        moved.record.setAlias(newAlias);
        medium[newAlias] = moved;
        updateKeysInfo();
    }
    void changeKeyPass(const Key& key, const std::u16string& newPassword) override {
        cacheKeyPassword(key->alias(), newPassword);
    }
    void deleteKey(const Key& key) override {
        medium.erase(key->alias());
        updateKeysInfo();
    }
    Key createNewKey(const std::string& alias, uint16_t systemId, const Algorithm&,
                     const std::string&, const std::string&, const std::u16string&) override {
        const std::string filed = madeKeyAlias.empty() ? alias : madeKeyAlias;
        Bytes privateKey(32, 0x11);
        addMediumKey(filed, privateKey);
        medium.at(filed).record.setSystemId(systemId);
        if (!idAfterCreate.empty()) {
            setId(idAfterCreate);
        }
        return nullptr;
    }
    X509 findCertificateByKey(const Key& key) override {
        const auto found = storedCertificates.find(key->alias());
        if (found == storedCertificates.end()) {
            throw CertificateNotFound();
        }
        return found->second;
    }
    // Certificate id → alias of its key; ids not here have no key record.
    std::map<Bytes, std::string> keyOfCertificate;
    int signedByCertificate = 0;

    Key findKeyByCertificate(const Bytes& certificateId, bool) override {
        const auto found = keyOfCertificate.find(certificateId);
        if (found == keyOfCertificate.end()) {
            throw KeyNotFound();
        }
        return findKeyByAlias(found->second, true);
    }
    std::vector<SignedData> signByCert(const X509& certificate,
                                       const std::vector<pkcs9::Attributes>& attributeSets,
                                       bool) override {
        ++signedByCertificate;
        std::vector<SignedData> result;
        for (const auto& attributes : attributeSets) {
            result.emplace_back(certificate, Bytes(64, 0x5C), attributes, 1);
        }
        return result;
    }
    std::vector<Bytes> sign(const Key& key, const std::vector<Bytes>& items,
                            bool isUMarv) override {
        if (inside.fetch_add(1) != 0) {
            overlapped = true;
        }
        std::this_thread::sleep_for(signDelay);
        auto signatures = FakeKeyStore::sign(key, items, isUMarv);
        inside.fetch_sub(1);
        return signatures;
    }
};

// Sources that open the stores a test has placed under their ids.
class FakeSources : public KeyStoreSources {
public:
    std::map<std::string, std::shared_ptr<KeyStore>> stores;
    int opened = 0;

    std::shared_ptr<KeyStore> openFileKeyStore(int32_t, const std::string& id, bool) override {
        return open(id);
    }
    std::shared_ptr<KeyStore> openMessageProContainer(const std::string& id, bool) override {
        return open(id);
    }
    std::shared_ptr<KeyStore> openCapiContainer(int32_t, const std::string& name, bool) override {
        return open(name);
    }
    // The readers listed, in order, and what each holds: a device, or the
    // error its detection throws. Kind 3 asks zembraReaders instead.
    std::vector<std::string> readerNames;
    std::map<std::string, std::function<std::shared_ptr<KeyStore>()>> readerDevices;
    std::map<std::string, std::function<std::shared_ptr<KeyStore>()>> zembraReaders;

    std::vector<std::string> readers() override { return readerNames; }
    std::shared_ptr<KeyStore> hardwareDevice(const std::string& reader) override {
        return deviceIn(readerDevices, reader);
    }
    std::shared_ptr<KeyStore> zembraDevice(const std::string& reader) override {
        return deviceIn(zembraReaders, reader);
    }
    std::vector<std::string> containers(int32_t) override { return {}; }
    std::vector<std::string> available(const std::vector<std::string>&) override { return {"std"}; }
    std::string version(const std::string&, const OpenStores&) override { return "null"; }
    std::vector<Bytes> cspEncrypt(const std::string&, const std::vector<Bytes>&,
                                  const std::vector<Bytes>&, const std::string&) override {
        throw FunctionNotImplemented();
    }
    std::vector<Bytes> cspDecrypt(const std::string&, const std::vector<Bytes>&) override {
        throw FunctionNotImplemented();
    }
    void installCertificateToSystemStore(KeyStore&, const std::string&, const Bytes&) override {
        throw FunctionNotImplemented();
    }

private:
    static std::shared_ptr<KeyStore> deviceIn(
        const std::map<std::string, std::function<std::shared_ptr<KeyStore>()>>& devices,
        const std::string& reader) {
        const auto found = devices.find(reader);
        if (found == devices.end()) {
            throw DeviceNotFound();
        }
        return found->second();
    }

    std::shared_ptr<KeyStore> open(const std::string& id) {
        const auto found = stores.find(id);
        if (found == stores.end()) {
            throw std::runtime_error("no such store: " + id);
        }
        ++opened;
        return found->second;
    }
};

}  // namespace testsupport
