#pragma once

// The key store over one MESSAGE-PRO PSE: a folder on disk or a path on a
// token. It holds at most the PSE's own key; the library does every private-
// key operation and keeps the PSE's certificate files, while the PINs and
// passwords live in the process-wide MESSAGE-PRO password cache (filed under
// the requesting site) instead of the store's own caches.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signer/csp/mespro_loaded_key.h"
#include "signer/keystore/key_record.h"
#include "signer/keystore/key_store.h"

class MessageProKeyRecord : public KeyRecord {
public:
    // The alias, then a signature algorithm (CertificateNotFound without),
    // then the parameters.
    void check() const override;
};

class MessageProContainer : public KeyStore {
public:
    // path: UTF-8, empty for a new container on the first token found.
    // empty: the container holds no key yet. mespro::LoadError when the
    // library is missing; KeyStoreNotSelected for a path that names no PSE
    // (or without a path, when empty is false); DeviceNotFound when no token
    // answers a new container.
    MessageProContainer(const std::string& path, bool empty);
    ~MessageProContainer() override;

    std::string cryptoType() override;
    int32_t keyStoreType() override;
    bool isPinSet() override;
    void setPin(const std::u16string& pin) override;
    void changePin(const std::u16string& newPin) override;
    Bytes createPkcs10(const Key& key, const SubjectDN& subject, RequestExtensions& extensions,
                       bool der, const Algorithm& digestAlgorithm) override;
    void setKeyPassword(const Key& key, const std::u16string& password) override;
    Key createNewKey(const std::string& alias, uint16_t systemId, const Algorithm& signAlgorithm,
                     const std::string& paramsOid, const std::string& cryptoType,
                     const std::u16string& password) override;
    void setKeyExternalId(const Key& key, uint64_t id) override;
    void changeKeyAlias(const Key& key, const std::string& newAlias) override;
    void changeKeyPass(const Key& key, const std::u16string& newPassword) override;
    void deleteKey(const Key& key) override;
    bool isKeyPasswordSet(const Key& key) override;
    bool needInitRND() override;
    void initRND(const std::shared_ptr<RandomInputSource>& source) override;
    std::shared_ptr<DigestEngine> digestEngine() override;
    std::vector<SignedData> cmsSign(const Key& key,
                                    const std::vector<pkcs9::Attributes>& attributeSets,
                                    bool isUMarv) override;
    Bytes importUserCertificate(const Key& key, const Bytes& certificate) override;
    void deleteUserCertificate(const Key& key) override;
    Bytes importCertificate(const Bytes& certificate, int32_t listKind) override;
    void deleteCertificate(const Bytes& certificateId, int32_t listKind) override;
    void importCertificateCrl(const Bytes& crl) override;
    std::vector<SignedData> signByCert(const X509& certificate,
                                       const std::vector<pkcs9::Attributes>& attributeSets,
                                       bool isUMarv) override;
    Key findKeyByCertificate(const Bytes& certificateId, bool useCache) override;
    X509 findCertificateByKey(const Key& key) override;
    void clearCache() override;
    void forgetPin() override;
    void forgetKeyPassword(const std::string& alias) override;
    std::u16string getKeyPassword(const std::string& alias) override;
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;
    PublicKey getPublicKey(const Key& key) override;
    std::vector<X509> certificateList(int32_t listKind) override;
    void cachePin(const std::u16string& pin) override;
    void cacheKeyPassword(const std::string& alias, const std::u16string& password) override;
    std::u16string getPin() override;
    void updateKeysInfo() override;
    std::vector<Bytes> sign(const Key& key, const std::vector<Bytes>& items, bool isUMarv) override;

    bool isToken() const;
    bool isEmpty() const { return isEmpty_; }
    // The PSE path as the library takes it; null when empty.
    const char* psePath() const;
    // The same as cp1251 text, empty when there is none.
    const std::string& psePathText() const { return psePath_; }
    const std::string& tokenSerial() const { return tokenSerial_; }

    // Loads one kind of object of the PSE into the library: 1 user
    // certificates, 2 CA certificates, 4 CRLs; std::invalid_argument
    // (CP-012003) for another kind.
    void loadCertificates(int32_t kind);
    // The signature of one signer over its signed attributes, checked by
    // the library with its certificate; false (never an exception) when the
    // library rejects it.
    bool verifyCadesSign(const SignerInfo& signer);
    // The same over the bytes given: a signer without signed attributes
    // signs the content itself.
    bool verifySignerOver(const Bytes& signedData, const SignerInfo& signer);

    Bytes certSerial();
    X509 findCertificateBySerial(const Bytes& serial);

    std::u16string getPsePassword();
    void cachePsePassword(const std::u16string& password);
    void forgetPsePassword();
    bool isPsePasswordSet();
    void pseChangePassword(const std::u16string& oldPassword, const std::u16string& newPassword);

    std::string defaultUserCertPath() const;
    std::string defaultCaCertPath() const;
    std::string defaultCrlPath() const;

private:
    void checkPsePath();
    void generateNewTokenPsePath();
    void loadKey();
    std::string signAlgorithmId();
    std::string cacheName() const;
    // What names the key this container would have loaded into the library
    // for this request: none for a token PSE (the token is logged out after
    // every operation) or when a password is not cached.
    std::optional<mespro::LoadedKey::Holder> loadedKeyHolder();

    const uint64_t containerId_ = mespro::LoadedKey::newContainerId();
    std::string tokenSerial_;
    std::string psePath_;  // cp1251
    Bytes certSerial_;
    bool isEmpty_ = false;
    bool isNewTokenPath_ = false;
};
