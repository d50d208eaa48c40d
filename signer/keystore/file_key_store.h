#pragma once

// The key store over one key-store file. Its id is the file's path.
//
// Several store objects (two sessions, the control panel and the host) may
// work on one file at once. Every change therefore takes an exclusive lock
// on "<file>.lock" (beside the file a link points to), reads the file as it
// is now, changes only the fields it changes in the entry found there, and
// replaces the file (temporary file and rename), so that no writer drops
// what another one wrote. A change that re-encrypts or deletes a key goes
// ahead only while the file holds the encrypted key the cached password was
// checked against; otherwise the password is asked for again.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "platform/files/file_stamp.h"
#include "signer/keystore/crypto_com_engine.h"
#include "signer/keystore/key_store.h"
#include "signer/keystore/key_store_document.h"

class FileKeyStore : public KeyStore {
public:
    // Opens the file (the keys are read on demand by updateKeysInfo). With
    // createNew a missing file is created without keys; a path without any
    // '.' gets ".dat" added first, and a file already at that path is
    // opened, never replaced.
    FileKeyStore(const std::string& path, bool createNew);

    // Not supported: the file has no crypto type of its own.
    std::string cryptoType() override;
    std::string cryptoTypeIfAny() override { return {}; }
    int32_t keyStoreType() override;
    // A key-store file has no PIN.
    bool isPinSet() override;
    void setPin(const std::u16string& pin) override;
    void changePin(const std::u16string& newPin) override;
    void setKeyPassword(const Key& key, const std::u16string& password) override;
    // New keys are made by the Crypto-COM engine.
    Key createNewKey(const std::string& alias, uint16_t systemId, const Algorithm& signAlgorithm,
                     const std::string& paramsOid, const std::string& cryptoType,
                     const std::u16string& password) override;
    void setKeyExternalId(const Key& key, uint64_t id) override;
    void changeKeyAlias(const Key& key, const std::string& newAlias) override;
    void changeKeyPass(const Key& key, const std::u16string& newPassword) override;
    // The key's password must be cached and the key must open.
    void deleteKey(const Key& key) override;
    bool needInitRND() override;
    void initRND(const std::shared_ptr<RandomInputSource>& source) override;
    std::shared_ptr<DigestEngine> digestEngine() override;
    // The key's own certificate is kept in its entry; its id is the SHA-1 of
    // the DER. The file keeps no other certificate lists.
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
    void updateKeysInfo() override;
    std::vector<Bytes> sign(const Key& key, const std::vector<Bytes>& items, bool isUMarv) override;

    // The header probe and the reader of the container, with the container
    // password of this installation.
    static void checkHeader(const Bytes& file);
    static Bytes decode(const Bytes& file, std::u16string_view password);
    // The plain XML text of the store's current key list, with its zero.
    Bytes data();

    // Gives the key a new external id, alias and password, re-encrypting its
    // private key (from the cached password) under the new key id text.
    void changeKeyInfo(const Key& key, uint64_t externalKeyId, const std::string& alias,
                       const std::u16string& newPassword);
    // Makes the key's engine hold the key.
    void prepareKey(const Key& key);
    // Stores the Crypto-COM container of the key with that external id
    // (KeyNotFound when the file has none).
    void replaceKeyContainer(uint64_t externalKeyId, const ccom::KeyContainer& container);

    Bytes crc2Rand() const { return crc2Rand_; }

    // The file a key-store file is locked through while it changes (beside
    // the file a link points to).
    static std::string lockPath(const std::string& path);

    // A password cached here was checked against nothing this store knows:
    // a change of the key asks for it again.
    void cacheKeyPassword(const std::string& alias, const std::u16string& password) override;
    void forgetKeyPassword(const std::string& alias) override;

private:
    // The encrypted key a cached password was checked against. Another
    // store may re-encrypt the key meanwhile (a new password, id or alias);
    // a change made from the cached password would then encrypt garbage.
    struct CheckedKey {
        Bytes encodedKey;
        uint64_t externalKeyId = 0;
    };

    KeyStoreContent readContent() const;
    void writeContent(const KeyStoreContent& content) const;
    // Makes the key map and CRC2_RAND those of the file's content.
    void useContent(const KeyStoreContent& content);
    // Runs change on the file's current content under the file's lock and
    // writes the result. The key map follows the file whether or not the
    // change succeeds.
    void changeFile(const std::function<void(KeyStoreContent&)>& change);
    // changeFile for a change of the key; when it finds the key's cached
    // password out of date (PasswordRequired), the engine's copy of the key
    // goes too and the file stays as it was.
    void changeFileKey(const Key& key, const std::function<void(KeyStoreContent&)>& change);
    void rememberCheckedKey(const FileKeyRecord& record);
    void cacheCheckedPassword(const FileKeyRecord& record, const std::u16string& password);
    std::optional<CheckedKey> checkedKey(const std::string& alias) const;
    // The key's cached password was checked against another copy of the key
    // (one read before another store re-encrypted it): it would decrypt this
    // copy to another key. Drops the password and the engine's copy and
    // throws PasswordRequired. A password cached without a check passes.
    void requirePasswordForThisCopy(const Key& key);
    // PasswordRequired unless the file's entry is the one the password was
    // checked against.
    static void requireCheckedAgainst(const std::optional<CheckedKey>& checked,
                                      const FileKeyRecord& current);
    void create();
    // Removes what writers killed before their rename left beside the file,
    // unless a writer is at work now (which removes them itself).
    void removeLeftoversOfKilledWriters() const;
    std::string engineKeyName(const Key& key) const;
    // Replaces the certificate of the key's entry in the file (an empty one
    // removes it); KeyNotFound when the file has no such entry.
    void setKeyCertificate(const Key& key, const X509& certificate);

    // The file's stamp now; none when it cannot be stat'ed.
    std::optional<platform::FileStamp> fileStamp() const;

    Bytes crc2Rand_;
    ccom::KeyContainer keyContainer_;
    // By trimmed alias, the keys the file held without a certificate, with
    // the file's stamp then: a key without one would otherwise cost a read
    // and decryption of the whole file on every signature.
    std::map<std::string, platform::FileStamp> keysWithoutCertificate_;
    // By trimmed alias, for the passwords cached after a check.
    std::map<std::string, CheckedKey> checkedKeys_;
};
