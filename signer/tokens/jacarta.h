#pragma once

// The JaCarta token driven through its GOST applet (class byte 80). The
// applet keeps numbered objects with attributes named by four-byte tags; a
// key pair is a private-key object n (odd) and its public key n + 1. Beside
// each private key the system keeps three attributes of its own: the key
// record (C0 C0 C0 C0), the hash of the key's password (C1 C1 C1 C1) and a
// try counter for that password (C2 C2 C2 C2, [limit, used]). The applet's
// PIN guards the token; the key password is checked here, in software,
// against the stored hash, with the counter kept on the card.
//
// Every operation runs in one card transaction opened by login and closed
// by logout, and starts and ends with no authenticated applet session.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "signer/tokens/abstract_token.h"

namespace jacarta {

// Attribute tags as the applet takes them.
inline const Bytes kKeyRecordTag = {0xC0, 0xC0, 0xC0, 0xC0};
inline const Bytes kPasswordHashTag = {0xC1, 0xC1, 0xC1, 0xC1};
inline const Bytes kPasswordCounterTag = {0xC2, 0xC2, 0xC2, 0xC2};
inline const Bytes kPublicValueTag = {0x11, 0x00, 0x00, 0x00};
inline const Bytes kParamSetTag = {0x01, 0x10, 0x32, 0xC4};
inline const Bytes kValueLengthTag = {0x61, 0x01, 0x00, 0x00};
inline const Bytes kTemporaryTag = {0x74, 0x65, 0x6D, 0x70};
inline const Bytes kIdTag = {0x02, 0x01, 0x00, 0x00};

inline constexpr uint8_t kPrivateKeyObject = 1;
inline constexpr uint8_t kPublicKeyObject = 2;

// The applet's answers taken apart. Each refuses an answer shorter than its
// own count or length with DeviceError (status word 0).
struct ObjectEntry {
    uint8_t number;
    uint8_t type;
};
std::vector<ObjectEntry> parseObjectList(const Bytes& answer);
Bytes parseAttributeAnswer(const Bytes& answer);

// The state answer: the fields this system reads.
struct AppletState {
    bool sessionOpen;
    uint8_t pinLimit;
    uint8_t pinUsed;
    uint16_t flags;
    Bytes serial;
};
// apdu::CardNotFormatted for fewer than 24 bytes.
AppletState parseState(const Bytes& answer);

inline constexpr uint16_t kInitialisedFlag = 0x0400;
inline constexpr uint16_t kUserPinFlag = 0x0008;

}  // namespace jacarta

class JaCarta : public AbstractToken {
public:
    // DeviceNotInitialized for an applet not initialised;
    // apdu::CardNotFormatted when the applet cannot be selected or its state
    // answer is short.
    explicit JaCarta(const std::string& readerName);
    ~JaCarta() override;

    // ---- KeyStore operations ----
    void changePin(const std::u16string& newPin) override;
    void deleteKey(const Key& key) override;
    // The applet keeps no certificates.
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
    // The card checks the signature with a temporary public-key object,
    // which is deleted again; a signature it refuses gives false.
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;

protected:
    // ---- applet steps ----
    // Numbers of the objects of the type, in list order; with a tag only
    // those whose attribute reads non-empty.
    std::vector<uint8_t> listObjects(uint8_t type, const Bytes& tag = {});
    // A tolerant read gives an empty value for any failure.
    Bytes readObject(uint8_t number, const Bytes& tag, bool tolerant);
    void writeObject(uint8_t number, const Bytes& tag, const Bytes& value);
    jacarta::AppletState readState();

    void writeKeyInfoFile(const Bytes& fileId, const Bytes& data) override;
    Bytes makePasswordHash(const std::u16string& password) override;
    Bytes serialData() override;
    std::map<uint8_t, std::string> paramSetMap() override;
    void writeKeyRecord(const Key& key) override;
    void login(const std::u16string& pin) override;
    void logout() override;
    Key generateKeyPair(const std::string& alias, uint16_t systemId, const Algorithm& signAlgorithm,
                        const std::string& paramsOid, const std::string& cryptoType,
                        const std::u16string& password) override;
    void verifyPassword(const Key& key, const std::u16string& password) override;
    void changePassword(const Key& key, const std::u16string& newPassword) override;
    void updateKeysInfoImpl() override;
    void setKey(const Key& key, const std::u16string& password) override;
    Bytes getPublicKeyImpl(const Key& key) override;
    Bytes signHash(const Key& key, const Bytes& hash, const Algorithm& signAlgorithm) override;
    virtual void generateCardKeyPair(uint8_t number, const std::string& paramsOid);
    virtual void deleteCardKeyPair(uint8_t number);

    // Select and read state; every failure of the selection, and a short
    // answer, is apdu::CardNotFormatted.
    jacarta::AppletState checkState();
    void selectApplet();
    // Closes an open authenticated applet session.
    void closeSession();
    // Verify PIN; a wrong one becomes the try error from the state.
    void verifyPin(const std::u16string& pin);
    // InvalidPassword with the tries left from the state, or PinBlocked.
    [[noreturn]] void throwPinTriesError();
};
