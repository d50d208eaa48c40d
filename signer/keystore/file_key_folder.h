#pragma once

// Every key-store file of a folder as one read-and-use store: keys can be
// given their password, used and forgotten, not created, renamed, re-keyed
// or deleted. A key's alias here is "<folder>/<file>_<alias in the file>",
// which is also its name inside the file-crypto engine.

#include <memory>
#include <string>

#include "signer/keystore/file_crypto.h"
#include "signer/keystore/key_store.h"

class FileKeyFolder : public KeyStore {
public:
    // Lists the folder once: a folder that cannot be read fails here.
    explicit FileKeyFolder(const std::string& path);

    std::string cryptoType() override;
    std::string cryptoTypeIfAny() override { return {}; }
    int32_t keyStoreType() override;
    bool isPinSet() override;
    void setPin(const std::u16string& pin) override;
    void changePin(const std::u16string& newPin) override;
    // EmptyExtKeyId for a key without external id: such a key's private key
    // is protected under its alias inside its file, which the folder does
    // not use.
    void setKeyPassword(const Key& key, const std::u16string& password) override;
    Key createNewKey(const std::string& alias, uint16_t systemId, const Algorithm& signAlgorithm,
                     const std::string& paramsOid, const std::string& cryptoType,
                     const std::u16string& password) override;
    void setKeyExternalId(const Key& key, uint64_t id) override;
    void changeKeyAlias(const Key& key, const std::string& newAlias) override;
    void changeKeyPass(const Key& key, const std::u16string& newPassword) override;
    void deleteKey(const Key& key) override;
    std::shared_ptr<DigestEngine> digestEngine() override;
    Bytes importUserCertificate(const Key& key, const Bytes& certificate) override;
    void deleteUserCertificate(const Key& key) override;
    Bytes importCertificate(const Bytes& certificate, int32_t listKind) override;
    void deleteCertificate(const Bytes& certificateId, int32_t listKind) override;
    std::vector<SignedData> signByCert(const X509& certificate,
                                       const std::vector<pkcs9::Attributes>& attributeSets,
                                       bool isUMarv) override;
    Key findKeyByCertificate(const Bytes& certificateId, bool useCache) override;
    X509 findCertificateByKey(const Key& key) override;
    void forgetKey(const Key& key) override;
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;
    PublicKey getPublicKey(const Key& key) override;
    std::vector<X509> certificateList(int32_t listKind) override;
    // Files that do not open as key-store files are left out silently.
    void updateKeysInfo() override;
    std::vector<Bytes> sign(const Key& key, const std::vector<Bytes>& items, bool isUMarv) override;

    void prepareKey(const Key& key);
    // For the Crypto-COM engine: loads the key's container and stores the
    // library's container back into the key's own file.
    void initKeyContainer(AbstractFileCrypto& engine, const Key& key);
};

// The file-based store of a kind: 1 a key-store file, 5 a key-file folder,
// 7 a Crypto-COM key folder; KeyStoreNotSelected for any other kind.
std::shared_ptr<KeyStore> getFileKeyStore(int32_t storeType, const std::string& path,
                                          bool createNew);
