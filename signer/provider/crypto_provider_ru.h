#pragma once

// The session's crypto provider: the key stores it has opened, by id, the id
// of the current one and the alias of the current key. The current store and
// key are looked up by those names whenever they are needed, so a store
// pruned by a listing or a key deleted elsewhere is noticed at once.
//
// Two requests of one session can reach the provider together; every public
// operation holds the provider's mutex for its whole run, so they never
// interleave (the mutex is recursive because operations build on each other).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "signer/keystore/key_store.h"
#include "signer/keystore/verify_sign_engine.h"
#include "signer/provider/crypto_provider.h"
#include "signer/provider/key_store_sources.h"

class CryptoProviderRU : public ICryptoProvider {
public:
    explicit CryptoProviderRU(std::shared_ptr<KeyStoreSources> sources);

    void reset() override;
    std::vector<std::string> availableCryptoTypes(const std::vector<std::string>& filter) override;
    std::string cryptoTypeVersion(const std::string& cryptoType) override;
    CryptoTypeInfo getCryptoTypeInfo(const std::string& cryptoType) override;
    std::vector<std::string> keyStoreList(int32_t kind) override;
    std::map<std::string, std::string> keyStoreErrors() override;
    void selectKeyStore(int32_t kind, const std::string& id, bool createNew) override;
    void clearCurrentKeyStoreCache() override;
    void forgetKeyStore() override;
    KeyStoreInfo getKeyStoreInfo() override;

    void setPin(const std::u16string& pin) override;
    void changePin(const std::u16string& newPin) override;
    bool needInitRND() override;
    void initRND(const std::shared_ptr<RandomInputSource>& source) override;
    void createNewKey(const KeyInfo& keyTemplate, const std::u16string& password) override;
    void checkNewKey(const KeyInfo& keyTemplate) override;
    std::vector<KeyInfo> getKeys() override;
    KeyInfo setKey(const std::string& alias) override;
    void forgetCurrentKey() override;
    void forgetKey() override;
    KeyInfo getKeyInfo() override;
    void setKeyPassword(const std::u16string& password) override;
    std::u16string getKeyPassword() override;
    void setKeyExternalId(uint64_t id) override;
    void changeKeyAlias(const std::string& newAlias) override;
    void changeKeyPassword(const std::u16string& newPassword) override;
    void deleteKey() override;

    std::vector<Bytes> rawSign(const std::vector<Bytes>& data, bool isUMarv,
                               const std::vector<Algorithm>& rsaDigestAlgorithms) override;
    std::vector<Bytes> cmsSign(const std::vector<DataForSign>& items, bool isUMarv) override;
    KeyInfo setKeyByCertificate(const Bytes& certId) override;
    std::vector<Bytes> signByCertificate(const Bytes& certId, const std::vector<DataForSign>& items,
                                         bool isUMarv) override;
    PublicKey getPublicKey(bool isUMarv) override;
    PublicKeyInfo getSubjectPublicKeyInfo() override;

    std::vector<X509> certificateList(int32_t listKind) override;
    X509 getCertificate() override;
    Bytes importCertificate(const Bytes& certificate, int32_t listKind) override;
    void deleteCertificate(const Bytes& certId, int32_t listKind) override;
    void installCertificateToSystemStore() override;
    std::vector<Bytes> cmsEncrypt(const std::vector<Bytes>& data,
                                  const std::vector<Bytes>& recipients,
                                  const std::string& algorithmOid,
                                  const std::string& cryptoType) override;
    std::vector<Bytes> cmsDecrypt(const std::vector<Bytes>& messages,
                                  const std::string& cryptoType) override;
    Bytes createPkcs10(const SubjectDN& subject, RequestExtensions& extensions, bool der,
                       const Algorithm& digestAlgorithm) override;
    Bytes pkcs10Sign(const Bytes& requestInfo, bool der, const Algorithm& digestAlgorithm) override;
    X509 createSelfSignedCertificate(const Bytes& request, uint64_t serialNumber,
                                     const std::pair<Asn1Time, Asn1Time>& validity) override;
    bool verifyRawSign(const Bytes& data, const Bytes& signature, const PublicKey& publicKey,
                       const std::string& signAlgorithmOid, const std::string& paramsOid,
                       const std::string& cryptoType, bool isUMarv) override;
    bool verifyDetachedSign(const Bytes& data, const Bytes& cms, const std::string& cryptoType,
                            bool isUMarv, const PublicKey& publicKey,
                            const std::string& paramsOid) override;
    bool verifyAttachedSign(const Bytes& cms, const std::string& cryptoType, bool isUMarv,
                            const PublicKey& publicKey, const std::string& paramsOid) override;
    bool verifyPkcs10Sign(const Bytes& request, const std::string& cryptoType) override;
    void verifyCertificate(const std::vector<Bytes>& certificates,
                           const std::vector<Bytes>& trustedCertificates,
                           const std::vector<Bytes>& crls) override;

    std::vector<std::string> listReaders() override;
    bool setLumvexSignFontSize(uint8_t size) override;
    void createCryptoProContainer() override;
    Bytes confirm(const Bytes& digest,
                  const std::vector<SignedAttributeEntry>& attributes) override;

    void setDigestEngine(const std::string& cryptoType) override;
    std::shared_ptr<DigestEngine> currentDigestEngine() override;

private:
    using Lock = std::lock_guard<std::recursive_mutex>;

    std::shared_ptr<KeyStore> currentKeyStore() const;
    KeyStore::Key currentKey() const;
    std::shared_ptr<KeyStore> initCurrentKeyStore(int32_t kind, const std::string& id,
                                                  bool createNew);
    // Selects the key with the smallest alias, when the store has keys.
    void selectFirstKey(const std::shared_ptr<KeyStore>& store);
    void checkNewAlias(const std::string& alias) const;
    // AccessDenied for a key that may not be changed.
    static void checkEditable(const KeyStore::Key& key);
    static KeyInfo makeKeyInfo(const std::shared_ptr<KeyStore>& store, const KeyStore::Key& key);
    static bool isCapiKind(int32_t kind);
    // The engine that verifies for the crypto type; a device type makes its
    // device the current store.
    std::shared_ptr<VerifySignEngine> createVerifyEngine(const std::string& cryptoType);
    // The first open device of the crypto type; the devices are listed anew
    // once when none is open. DeviceNotFound.
    std::shared_ptr<KeyStore> anyHardwareDevice(const std::string& cryptoType);
    // Hands the messages to each open device of the type in id order, each
    // filling what it can; true as soon as every entry is filled.
    bool cmsDecryptHardwareDevice(std::vector<std::optional<Bytes>>& results,
                                  const std::vector<Bytes>& messages,
                                  const std::string& cryptoType);

    mutable std::recursive_mutex mutex_;
    std::shared_ptr<KeyStoreSources> sources_;
    std::map<std::string, std::shared_ptr<KeyStore>> openStores_;
    std::map<std::string, std::string> keyStoreErrors_;
    std::string currentKeyStoreId_;
    std::string currentKeyAlias_;
    std::shared_ptr<DigestEngine> digestEngine_;
};
