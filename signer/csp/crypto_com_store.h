#pragma once

// The key store over a Crypto-COM PSE folder: the PSE in four files, at most
// one key file under "keys", and PEM certificates. Every cryptographic step
// goes through the one Crypto-COM engine; each operation reloads the
// folder's PSE and key into it under fileCryptoMutex(), so stores of other
// folders (and the key-store files) take turns with it.

#include <memory>
#include <string>
#include <vector>

#include "signer/keystore/key_store.h"

class CryptoCom;

class CryptoComStore : public KeyStore {
public:
    // With createNew the folder and its "keys" folder are created; without,
    // the folder's PSE is loaded (ccom::ctx::PseNotInitialized when a part
    // is missing).
    CryptoComStore(const std::string& folder, bool createNew);

    // The key file of an alias: the alias when it holds ".key", else alias +
    // ".key". InvalidKeyAlias for names that are no plain file name.
    static std::string keyFileName(const std::string& alias);

    std::string cryptoType() override;
    int32_t keyStoreType() override;
    bool isPinSet() override;
    void setPin(const std::u16string& pin) override;
    void changePin(const std::u16string& newPin) override;
    void setKeyPassword(const Key& key, const std::u16string& password) override;
    Key createNewKey(const std::string& alias, uint16_t systemId, const Algorithm& signAlgorithm,
                     const std::string& paramsOid, const std::string& cryptoType,
                     const std::u16string& password) override;
    Key createNewRsaKey(const std::string& alias, uint16_t systemId, const std::u16string& password,
                        uint32_t keyBits) override;
    void setKeyExternalId(const Key& key, uint64_t id) override;
    void changeKeyAlias(const Key& key, const std::string& newAlias) override;
    void changeKeyPass(const Key& key, const std::u16string& newPassword) override;
    void deleteKey(const Key& key) override;
    bool needInitRND() override;
    void initRND(const std::shared_ptr<RandomInputSource>& source) override;
    std::shared_ptr<DigestEngine> digestEngine() override;
    Bytes importUserCertificate(const Key& key, const Bytes& certificate) override;
    void deleteUserCertificate(const Key& key) override;
    Bytes importCertificate(const Bytes& certificate, int32_t listKind) override;
    void deleteCertificate(const Bytes& certificateId, int32_t listKind) override;
    void importCertificateCrl(const Bytes& crl) override;
    std::vector<SignedData> signByCert(const X509& certificate,
                                       const std::vector<pkcs9::Attributes>& attributeSets,
                                       bool isUMarv) override;
    std::vector<Bytes> cmsEncrypt(const std::vector<Bytes>& data,
                                  const std::vector<X509>& recipients,
                                  const Algorithm& encryptionAlgorithm) override;
    void cmsDecrypt(std::vector<std::optional<Bytes>>& results,
                    const std::vector<Bytes>& messages) override;
    Key findKeyByCertificate(const Bytes& certificateId, bool useCache) override;
    X509 findCertificateByKey(const Key& key) override;
    void forgetKey(const Key& key) override;
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;
    RsaPublicKey getRsaPublicKey(const Key& key) override;
    PublicKey getPublicKey(const Key& key) override;
    std::vector<X509> certificateList(int32_t listKind) override;
    void updateKeysInfo() override;
    std::vector<Bytes> sign(const Key& key, const std::vector<Bytes>& items, bool isUMarv) override;
    std::vector<Bytes> rsaSign(const Key& key, const std::vector<Bytes>& items,
                               const std::vector<Algorithm>& digestAlgorithms) override;

private:
    // Puts the folder's PSE into the engine unless it holds an equal one;
    // after a load, the engine's renewed rand and masks are written back.
    void initKeyContainer(CryptoCom& engine);
    // Makes the key the engine's selected key (PasswordRequired without a
    // cached password).
    void selectKey(CryptoCom& engine, const Key& key);
    std::string keyPath(const std::string& fileName) const;
    std::string rootFile(const std::string& name) const;

    std::string root_;
};

// The certificates of a kind in a folder and in its sub-folder "ca" (kind 2)
// or "cert" (kinds 0, 1 and 3); std::invalid_argument ("CP-012003") for a
// kind above 3. A place that fails to read ends silently.
std::vector<X509> findCertificatesInFolder(const std::string& folder, int32_t kind);
