#pragma once

// The base of every key store on a smart card or USB token behind a PC/SC
// reader. It binds the store to one reader name and one card connection,
// brackets card work with three guards (connection, login, security
// environment), implements the KeyStore operations once on top of a small
// set of token operations that each token class supplies, and offers the
// ISO 7816-4 file commands.
//
// Between operations a token is disconnected and logged out; PIN and key
// passwords live only in the masked caches of KeyStore. No lock is taken:
// one request uses a token at a time, and the card transaction that the
// APDU tokens begin in login keeps other processes off the card.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "signer/keystore/key_store.h"
#include "signer/tokens/apdu_channel.h"
#include "signer/tokens/card_connection.h"
#include "signer/tokens/hardware_device.h"
#include "signer/tokens/token_files.h"

class AbstractToken;

// Connects the token for the guard's life.
class TokenConnectionGuard {
public:
    explicit TokenConnectionGuard(AbstractToken* token);
    TokenConnectionGuard(const TokenConnectionGuard&) = delete;
    TokenConnectionGuard& operator=(const TokenConnectionGuard&) = delete;
    ~TokenConnectionGuard();

private:
    AbstractToken* token_;
};

// Logs in for the guard's life: with the stored PIN (PinRequired before any
// card access when none is held) or with a given one (PinLengthRange when
// the token has a PIN and the given one is empty). A failed login is undone
// with logout; logout's own failures are swallowed.
class TokenLoginGuard {
public:
    explicit TokenLoginGuard(AbstractToken* token);
    TokenLoginGuard(AbstractToken* token, const std::u16string& pin);
    TokenLoginGuard(const TokenLoginGuard&) = delete;
    TokenLoginGuard& operator=(const TokenLoginGuard&) = delete;
    ~TokenLoginGuard();

private:
    AbstractToken* token_;
};

// Sets the security environment of a key for the guard's life; restoring it
// never throws.
class SecurityEnvironmentGuard {
public:
    SecurityEnvironmentGuard(AbstractToken* token, uint8_t keyNumber, bool publicKey);
    SecurityEnvironmentGuard(const SecurityEnvironmentGuard&) = delete;
    SecurityEnvironmentGuard& operator=(const SecurityEnvironmentGuard&) = delete;
    ~SecurityEnvironmentGuard();

private:
    AbstractToken* token_;
};

class AbstractToken : public KeyStore, public HardwareDevice, public apdu::Channel {
public:
    // Touches no card.
    explicit AbstractToken(const std::string& readerName);

    // ---- KeyStore operations ----
    std::string cryptoType() override { return typeId(); }
    int32_t keyStoreType() override { return keystore_kind::kToken; }
    // Proves the token is still in its reader (a failure clears every cache
    // and goes on), then: no PIN on the token, or a PIN at hand.
    bool isPinSet() override;
    void setPin(const std::u16string& pin) override;
    void setKeyPassword(const Key& key, const std::u16string& password) override;
    Key createNewKey(const std::string& alias, uint16_t systemId, const Algorithm& signAlgorithm,
                     const std::string& paramsOid, const std::string& cryptoType,
                     const std::u16string& password) override;
    void setKeyExternalId(const Key& key, uint64_t id) override;
    void changeKeyAlias(const Key& key, const std::string& newAlias) override;
    void changeKeyPass(const Key& key, const std::u16string& newPassword) override;
    // Software GOST R 34.11-94 and SHA, a new engine each time.
    std::shared_ptr<DigestEngine> digestEngine() override;
    std::vector<SignedData> cmsSign(const Key& key,
                                    const std::vector<pkcs9::Attributes>& attributeSets,
                                    bool isUMarv) override;
    // The key whose number is the low byte of the certificate id.
    Key findKeyByCertificate(const Bytes& certificateId, bool useCache) override;
    // The certificate 00 kk (kk the key number) among the user's, then the
    // other certificates.
    X509 findCertificateByKey(const Key& key) override;
    PublicKey getPublicKey(const Key& key) override;
    void updateKeysInfo() override;
    // One signature per item, as the card gives it, all within one login,
    // one transaction and one security environment.
    std::vector<Bytes> sign(const Key& key, const std::vector<Bytes>& items, bool isUMarv) override;

    // ---- device operations ----
    // Lays out the CryptoPro container on ST19 UMarv2Key tokens (version 3);
    // checks MSKeyK tokens (201) for one; InvalidTokenCPC for other tokens.
    void createCryptoProContainer() override;
    virtual bool verifyRsaSign(const Bytes& data, const Bytes& signature,
                               const RsaPublicKey& publicKey, const Algorithm& digestAlgorithm);

    // ---- the reader ----
    void connect();
    void disconnect() noexcept;
    void beginTransaction();
    void endTransaction() noexcept;
    apdu::Response executeCommand(const apdu::Command& command, bool noCheck) override;
    std::string readerName() const { return readerName_; }
    // An information answer of at least 4 bytes that does not begin A0 00 00.
    static bool checkDeviceInfo(const Bytes& answer);

    // ---- file commands (on the connected card) ----
    bool selectFile(const Bytes& idOrPath, bool tolerateMissing, uint8_t p1);
    Bytes getFileMeta(const Bytes& fileId, uint8_t p1);
    Bytes readBinaryData(uint16_t count);
    void writeBinaryData(const Bytes& data);
    void createFile(const Bytes& fcp);
    void createFile(std::string_view fcpHex);
    bool deleteFile(const Bytes& fileId, bool tolerateMissing);
    void activateFile(const Bytes& fileId = {});
    void changeReferenceData(uint8_t reference, const Bytes& newData);
    void walkCurrentDf(const std::function<void(const Bytes& fcp)>& visit);

protected:
    friend class TokenLoginGuard;
    friend class SecurityEnvironmentGuard;

    // ---- token operations ----
    // The value a key password is checked against: GOST R 34.11-94 of the
    // password's UTF-16 big-endian bytes, first 8 bytes.
    virtual Bytes makePasswordHash(const std::u16string& password);
    virtual void restoreSecurityEnvironment() {}
    virtual void setSecurityEnvironment(uint8_t /*keyNumber*/, bool /*publicKey*/) {}
    virtual void setHashEnvironment(bool /*flag*/) {}
    virtual Bytes serialData() = 0;
    virtual std::map<uint8_t, std::string> paramSetMap() = 0;
    virtual void login(const std::u16string& pin) = 0;
    virtual void logout() = 0;
    virtual Key generateKeyPair(const std::string& alias, uint16_t systemId,
                                const Algorithm& signAlgorithm, const std::string& paramsOid,
                                const std::string& cryptoType, const std::u16string& password) = 0;
    // Throws when the password is not the key's.
    virtual void verifyPassword(const Key& key, const std::u16string& password) = 0;
    // Reads one key's binary record (the Zembra variant when algorithmFlag is
    // set) and adds the key to the key map. A key without password gets an
    // empty cached password. A record that cannot be read, or one without
    // alias, is left out; the caller goes on with the others.
    virtual void addKeyToList(uint8_t keyNumber, const Bytes& record, bool algorithmFlag,
                              bool hasPassword, bool editable);
    // Stores the key's binary record in the card file C0 kk (kk the key
    // number); tokens that keep records elsewhere replace this.
    virtual void writeKeyRecord(const Key& key);
    virtual void writeKeyInfoFile(const Bytes& fileId, const Bytes& data);
    virtual void changePassword(const Key& key, const std::u16string& newPassword) = 0;
    virtual void updateKeysInfoImpl() = 0;
    virtual void setKey(const Key& key, const std::u16string& password) = 0;
    virtual Bytes getPublicKeyImpl(const Key& key) = 0;
    virtual Bytes signHash(const Key& key, const Bytes& hash, const Algorithm& signAlgorithm) = 0;

private:
    std::vector<Bytes> hashItems(const Key& key, const std::vector<Bytes>& items, bool reverse,
                                 bool isUMarv);

    // Made at connect from the process-wide factory: PC/SC, or the cards
    // that tests and fuzz targets answer in the process.
    std::unique_ptr<CardConnection> connection_;
    std::string readerName_;
    TokenFileCommands files_{*this};
};
