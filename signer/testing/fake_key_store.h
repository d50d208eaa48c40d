#pragma once

// A key store over a medium held in memory, for the tests of the key-store
// base class. Header-only; not part of the library.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/algorithm_entries.h"
#include "common/shared_constants.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/prng.h"
#include "signer/keystore/digest_std.h"
#include "signer/keystore/key_store.h"
#include "signer/records/provider_errors.h"

namespace testsupport {

// A key on the fake medium: its record and, for keys that sign, the private
// key of our GOST library.
struct MediumKey {
    KeyRecord record;
    Bytes privateKey;  // 32 bytes, big-endian; CryptoPro-A parameter set
};

// A key store over a medium held in memory. It signs GOST R 34.10-2001 with
// GOST R 34.11-94 through our own GOST library, counts how often it re-reads
// the medium and reads public keys, and can be told which certificate lists
// it implements.
class FakeKeyStore : public KeyStore {
public:
    explicit FakeKeyStore(int32_t kind = keystore_kind::kKeyStoreFile) : kind_(kind) {
        setId("fake-store");
    }

    // The medium.
    std::map<std::string, MediumKey> medium;
    std::map<int32_t, std::vector<X509>> certificateLists;  // absent kind: not implemented
    std::u16string mediumPin = u"4321";
    // When not empty, sign answers this for every item.
    Bytes fixedSignature;
    size_t signatureCount = SIZE_MAX;  // how many signatures sign answers at most
    int refreshes = 0;
    int publicKeyReads = 0;

    void addMediumKey(const std::string& alias, const Bytes& privateKey, uint64_t externalId = 0) {
        MediumKey key;
        key.record.setAlias(alias);
        key.record.setSignAlgorithm(Algorithm(algorithms::kGost3410_2001));
        key.record.setParamsOid(oid::kGost3410_2001CryptoProAParamSet);
        key.record.setCryptoType(cryptotype::kAgava);
        key.record.setExternalKeyId(externalId);
        key.privateKey = privateKey;
        medium[alias] = key;
    }

    std::string cryptoType() override { return std::string(cryptotype::kAgava); }
    int32_t keyStoreType() override { return kind_; }
    bool isPinSet() override { return !hasPin() || pinAtHand(); }
    void setPin(const std::u16string& pin) override {
        forgetPin();
        if (pin != mediumPin) {
            throw PinRequired();
        }
        cachePin(pin);
    }
    void changePin(const std::u16string& newPin) override {
        if (getPin() != mediumPin) {
            throw PinRequired();
        }
        mediumPin = newPin;
        cachePin(newPin);
    }
    void setKeyPassword(const KeyStore::Key& key, const std::u16string& password) override {
        forgetKeyPassword(key->alias());
        cacheKeyPassword(key->alias(), password);
    }
    KeyStore::Key createNewKey(const std::string&, uint16_t, const Algorithm&, const std::string&,
                               const std::string&, const std::u16string&) override {
        throw FunctionNotImplemented();
    }
    void setKeyExternalId(const KeyStore::Key&, uint64_t) override {
        throw FunctionNotImplemented();
    }
    void changeKeyAlias(const KeyStore::Key&, const std::string&) override {
        throw FunctionNotImplemented();
    }
    void changeKeyPass(const KeyStore::Key&, const std::u16string&) override {
        throw FunctionNotImplemented();
    }
    void deleteKey(const KeyStore::Key&) override { throw FunctionNotImplemented(); }
    std::shared_ptr<DigestEngine> digestEngine() override { return std::make_shared<DigestStd>(); }
    Bytes importUserCertificate(const KeyStore::Key&, const Bytes&) override {
        throw FunctionNotImplemented();
    }
    void deleteUserCertificate(const KeyStore::Key&) override { throw FunctionNotImplemented(); }
    Bytes importCertificate(const Bytes&, int32_t) override { throw FunctionNotImplemented(); }
    void deleteCertificate(const Bytes&, int32_t) override { throw FunctionNotImplemented(); }
    std::vector<SignedData> signByCert(const X509&, const std::vector<pkcs9::Attributes>&,
                                       bool) override {
        throw FunctionNotImplemented();
    }
    KeyStore::Key findKeyByCertificate(const Bytes&, bool) override {
        throw FunctionNotImplemented();
    }
    X509 findCertificateByKey(const KeyStore::Key& key) override { return key->certificate(); }
    bool verifySign(const Bytes&, const Bytes&, const Bytes&, const Algorithm&, const std::string&,
                    bool) override {
        throw FunctionNotImplemented();
    }
    // X then Y, each big-endian: the order of our GOST library.
    PublicKey getPublicKey(const KeyStore::Key& key) override {
        ++publicKeyReads;
        const icrypto::Gost3410ECParams params(1);
        const auto point = icrypto::gost3410PublicKey(params, medium.at(key->alias()).privateKey);
        Bytes value = point.x;
        value.insert(value.end(), point.y.begin(), point.y.end());
        return PublicKey(value);
    }
    std::vector<X509> certificateList(int32_t listKind) override {
        const auto found = certificateLists.find(listKind);
        if (found == certificateLists.end()) {
            throw FunctionNotImplemented();
        }
        return found->second;
    }
    void updateKeysInfo() override {
        ++refreshes;
        clearKeys();
        for (const auto& [alias, key] : medium) {
            addKey(std::make_shared<KeyRecord>(key.record));
        }
    }
    // r then s, each big-endian, over the GOST R 34.11-94 hash of the item
    // (CryptoPro set; the test set in uMarv mode, as the key-store file does).
    std::vector<Bytes> sign(const KeyStore::Key& key, const std::vector<Bytes>& items,
                            bool isUMarv) override {
        std::vector<Bytes> signatures;
        for (const Bytes& item : items) {
            if (signatures.size() >= signatureCount) {
                break;
            }
            if (!fixedSignature.empty()) {
                signatures.push_back(fixedSignature);
                continue;
            }
            const Bytes hash = digest(
                item, Algorithm(algorithms::kGost3411_94), true,
                isUMarv ? oid::kGost3411_94TestParamSet : oid::kGost3411_94CryptoProParamSet);
            const icrypto::Gost3410ECParams params(1);
            icrypto::Prng prng;
            icrypto::Gost3410Signature signer(params, medium.at(key->alias()).privateKey, prng);
            signatures.push_back(signer.sign(hash));
        }
        return signatures;
    }

private:
    int32_t kind_;
};

}  // namespace testsupport
