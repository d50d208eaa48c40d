#pragma once

// The UMarv2Key token: the maker's own card (ST19 or ST23 chip) whose keys
// live under the key directory D001 and whose cryptography runs on the
// card. Secret objects (FCP kind 11) hold the PIN (007F), each key's
// password (00 k-1) and each key pair (00 k); the key records are C0 k, and
// older cards also keep XML key lists in A001/A002 and A003/A004 (first and
// backup copy, plain or gzipped). Two scratch objects (007D, 007E) take the
// public keys that the card verifies signatures with.
//
// Byte order on the card: hashes go in with their bytes reversed, and each
// half of a signature comes back reversed.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "signer/tokens/abstract_token.h"

class UMarv2Key : public AbstractToken {
public:
    // Reads the card's serial and chip text. DeviceNotInitialized without a
    // key list in D001, UnknownDevice for a chip the reader cannot hold,
    // apdu::CardNotFormatted for an information answer too short to hold a
    // serial.
    explicit UMarv2Key(const std::string& readerName);

    // The device version of a chip text in this token's reader.
    int chipVersion(const std::string& chipText) const;

    // ---- KeyStore operations ----
    void changePin(const std::u16string& newPin) override;
    void deleteKey(const Key& key) override;
    // The token keeps no certificates.
    Bytes importUserCertificate(const Key& key, const Bytes& certificate) override;
    void deleteUserCertificate(const Key& key) override;
    Bytes importCertificate(const Bytes& certificate, int32_t listKind) override;
    void deleteCertificate(const Bytes& certificateId, int32_t listKind) override;
    std::vector<SignedData> signByCert(const X509& certificate,
                                       const std::vector<pkcs9::Attributes>& attributeSets,
                                       bool isUMarv) override;
    Key findKeyByCertificate(const Bytes& certificateId, bool useCache) override;
    X509 findCertificateByKey(const Key& key) override;
    std::vector<X509> certificateList(int32_t listKind) override;
    // The card checks the signature with the public key loaded into one of
    // its two scratch objects; a signature it refuses gives false.
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;

protected:
    // ---- card steps ----
    void verifyObjectPassword(uint8_t reference, const std::u16string& password);
    void changeObjectPassword(uint8_t reference, const std::u16string& password);
    void createPasswordObject(uint8_t fileLowByte);
    // Low bytes of the secret objects of D001, odd ones raised to the next
    // even number.
    Bytes usedKeyNumbers();
    // The first free key number (its password object is created); CardIsFull.
    uint8_t allocateKeyNumber();
    // Reads the key records and the old key lists into the key map; the
    // records' bytes and the old lists' raw contents go to the outputs given.
    struct OldList {
        Bytes raw;      // the bytes of the copy the list was read from
        bool readable;  // false when reading the copies failed
    };
    void readKeyInfo(std::map<uint8_t, Bytes>* records, OldList* firstList, OldList* secondList);
    // The text of an old list (a zero byte appended), from the backup copy
    // when it decodes to something, else from the first copy; empty when
    // neither does. The raw bytes of the copy go to the output given.
    Bytes readOldKeyInfo(uint16_t firstFile, uint16_t secondFile, OldList* raw = nullptr);
    // Gives every key-information file the access conditions of the PIN
    // object, keeping each file's bytes.
    void reprotectKeyInfoFiles();
    // 7D or 7E, holding the public key.
    uint8_t loadPublicKey(const Bytes& publicKey, uint8_t paramsCode);

    void restoreSecurityEnvironment() override;
    void setSecurityEnvironment(uint8_t keyNumber, bool publicKey) override;
    void setHashEnvironment(bool onCard) override;
    Bytes serialData() override;
    std::map<uint8_t, std::string> paramSetMap() override;
    void login(const std::u16string& pin) override;
    void logout() override;
    Key generateKeyPair(const std::string& alias, uint16_t systemId, const Algorithm& signAlgorithm,
                        const std::string& paramsOid, const std::string& cryptoType,
                        const std::u16string& password) override;
    void verifyPassword(const Key& key, const std::u16string& password) override;
    void writeKeyInfoFile(const Bytes& fileId, const Bytes& data) override;
    void changePassword(const Key& key, const std::u16string& newPassword) override;
    void updateKeysInfoImpl() override;
    void setKey(const Key& key, const std::u16string& password) override;
    Bytes getPublicKeyImpl(const Key& key) override;
    Bytes signHash(const Key& key, const Bytes& hash, const Algorithm& signAlgorithm) override;

    // The answer of an information command, repeated until it looks like
    // one (at most 10 times).
    Bytes deviceInformation(uint8_t p1);

private:
    // Rewrites one old list pair with the bytes it held.
    void rewriteOldKeyInfo(const OldList& list, uint16_t firstFile, uint16_t secondFile);
    Bytes readWholeFile(uint16_t fileId);
    bool fileExists(uint16_t fileId);

    int16_t informationLe_ = apdu::Command::kNoLe;
    Bytes serial_;
};

// The shape test of an old key list: tags that open and close in order, a
// text that ends with ">". Bytes other than "<", ">" and "/" are not looked
// at.
bool isWellShapedKeyList(const Bytes& text);
// Content of a key-list file as text: gunzipped when it starts with the gzip
// header the card writes, then kept only when it passes the shape test.
// Empty when it does not.
Bytes decodeOldKeyList(const Bytes& content);
