#pragma once

// The first-generation Rutoken ECP driven with its own APDUs. Key pairs are
// card objects 00kk (kk from 3 to 31) in the DFs 1000/1000/6001 and
// 1000/1000/6002, each guarded by a password object 00kk in 1000/1000/6005
// (card reference 80 | kk); the user PIN is reference 02. The key records
// are the files C0kk of the DF D001 under the MF.
//
// Byte order on the card: hashes go in reversed as a whole, signatures and
// public keys travel with each of their two halves reversed.
//
// Certificates and signing by certificate are not done with APDUs: they go
// to a PKCS#11 view of the same token over the vendor's module.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "signer/tokens/abstract_token.h"

namespace rutoken {

// The key-store id of a serial answer: bytes 4 to 7, big-endian, in decimal,
// ten digits. apdu::CardNotFormatted for fewer than 8 bytes.
std::string keyStoreIdOfSerial(const Bytes& serialAnswer);
// The store id of serial bytes: the first four, big-endian, in decimal, ten
// digits. The PKCS#11 view of the token reads its id the same way.
std::string keyStoreIdOfSerialBytes(const Bytes& serial);

// The card's reference of a password: 2 stays (the user PIN), any other
// number is a key's password object, 80 | number.
uint8_t passwordReference(uint8_t number);

// The PKCS#11 view of the Rutoken ECP in a reader, through which the APDU
// token signs by certificate and lists certificates. The PKCS#11 layer sits
// above the APDU tokens and registers its view at start-up; until then those
// two calls are FunctionNotImplemented.
using Pkcs11ViewMaker = std::function<std::shared_ptr<KeyStore>(const std::string& readerName)>;
void setPkcs11ViewMaker(Pkcs11ViewMaker maker);

}  // namespace rutoken

class RuToken : public AbstractToken {
public:
    static constexpr uint8_t kUserPinReference = 2;
    static constexpr uint8_t kFirstKeyNumber = 3;
    static constexpr uint8_t kLastKeyNumber = 31;

    // DeviceNotInitialized when the card state is not 19,
    // apdu::CardNotFormatted for a serial answer shorter than 8 bytes.
    explicit RuToken(const std::string& readerName);
    ~RuToken() override;

    // ---- KeyStore operations ----
    void changePin(const std::u16string& newPin) override;
    void deleteKey(const Key& key) override;
    Bytes importUserCertificate(const Key& key, const Bytes& certificate) override;
    void deleteUserCertificate(const Key& key) override;
    Bytes importCertificate(const Bytes& certificate, int32_t listKind) override;
    void deleteCertificate(const Bytes& certificateId, int32_t listKind) override;
    std::vector<SignedData> signByCert(const X509& certificate,
                                       const std::vector<pkcs9::Attributes>& attributeSets,
                                       bool isUMarv) override;
    std::vector<X509> certificateList(int32_t listKind) override;
    // True when the card accepts the signature; a refused one is the card's
    // status-word error.
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;

protected:
    // ---- card steps ----
    // A wrong password is always an exception: the tries of the retry query,
    // or the card's first answer when that query reports none.
    void verifyPin(uint8_t reference, const std::u16string& password);
    // Raises what the retry query of the reference answers; returns when the
    // card reports no error.
    void checkRetries(uint8_t reference);
    void setReferenceData(uint8_t reference, const std::u16string& password);
    void generateCardKeyPair(uint8_t number, const Algorithm& signAlgorithm,
                             const std::string& paramsOid);
    void deleteKeyFiles(uint8_t number);
    // The numbers of the key objects of DF 1000/1000/6002, in card order.
    std::vector<uint8_t> listKeyFiles();
    // The FCP of the first (or the next after previousId) file of the
    // current DF; empty at its end.
    Bytes selectNextFile(bool first, const Bytes& previousId);

    Bytes makePasswordHash(const std::u16string& password) override;
    void setSecurityEnvironment(uint8_t keyNumber, bool publicKey) override;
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
    void clearSecurityState();
    // Every file of the selected DF with its two-byte id, in card order.
    void walkSelectedDf(const std::function<void(const Bytes& id, const Bytes& fcp)>& visit);
    // A PKCS#11 view of this token for one delegated call, given this
    // token's PIN when it holds none.
    std::shared_ptr<KeyStore> pkcs11Twin();
};
