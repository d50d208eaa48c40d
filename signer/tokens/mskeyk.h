#pragma once

// The MS_KEY K GOST token driven with APDUs. Key pairs live under numbered
// key references (even numbers 6 to 118), each protected by the password
// reference just below it; the user PIN is reference 7F. The key DF D001
// keeps a record file C0 kk and optionally a certificate file C1 kk per key.
// Signatures are checked with an outside public key by having the card
// certify that key with its own issuing keys first.
//
// Byte order on the card: hashes big-endian, signatures r then s.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "signer/tokens/abstract_token.h"
#include "signer/tokens/mskeyk_secrets.h"

class MSKeyK : public AbstractToken {
public:
    // DeviceNotInitialized when the card does not answer its PIN-set query
    // with 9000; apdu::CardNotFormatted without D001, the master file or a
    // serial of at least 12 bytes.
    explicit MSKeyK(const std::string& readerName);

    void changePin(const std::u16string& newPin) override;
    void deleteKey(const Key& key) override;
    // Stored as C1 kk; the id is 00 kk.
    Bytes importUserCertificate(const Key& key, const Bytes& certificate) override;
    void deleteUserCertificate(const Key& key) override;
    Bytes importCertificate(const Bytes& certificate, int32_t listKind) override;
    void deleteCertificate(const Bytes& certificateId, int32_t listKind) override;
    std::vector<SignedData> signByCert(const X509& certificate,
                                       const std::vector<pkcs9::Attributes>& attributeSets,
                                       bool isUMarv) override;
    // The user's certificates (list kind 1) only.
    std::vector<X509> certificateList(int32_t listKind) override;
    // The card certifies the public key with its issuing keys, then checks
    // the signature with it; a signature it refuses gives false.
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;

    // The first key number whose password reference takes the default
    // password; CardIsFull.
    uint8_t findFreeKeyNumber();

protected:
    void restoreSecurityEnvironment() override;
    void setSecurityEnvironment(uint8_t keyNumber, bool publicKey) override;
    void setHashEnvironment(bool flag) override;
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

private:
    struct IssuingReferences {
        uint8_t signingKey;
        uint8_t checkingKey;
        uint8_t password;
    };

    // VERIFY; a blocked PIN is PinBlocked, a blocked key password KeyBlocked.
    void verifyReference(uint8_t reference, const Bytes& value);
    // Contents of the D001 files whose id starts with prefix, by second byte.
    std::map<uint8_t, Bytes> walkKeyDf(uint8_t prefix);
    bool deleteKeyDfFile(const Bytes& fileId);
    static Bytes buildCvBody(const Bytes& publicKey);
    Bytes signOnCard(const Bytes& body, const IssuingReferences& references);
    void loadCertificate(const Bytes& body, const Bytes& signature,
                         const IssuingReferences& references);

    MSKeyKSecrets secrets_;
};
