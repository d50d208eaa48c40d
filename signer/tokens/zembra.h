#pragma once

// The Zembra device: a PC/SC device that computes a confirmation code over
// a document the user approves. It keeps no keys itself; this store offers
// the device PIN, the serial number that names the store and the code.
// No connection is kept between operations: each one connects, and work
// that needs the PIN runs inside one transaction between OPEN and CLOSE PIN
// SESSION, so the device never stays unlocked.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "signer/keystore/key_store.h"
#include "signer/tokens/card_connection.h"
#include "signer/tokens/hardware_device.h"

class Zembra : public KeyStore, public HardwareDevice {
public:
    // DeviceNotFound (empty text) for a card that is no Zembra;
    // DeviceNotInitialized, PinBlocked by the device state; a device not yet
    // activated is activated and NeedReconnectZembra thrown.
    explicit Zembra(const std::string& readerName);
    ~Zembra() override;

    // 16 bytes that match the device's pattern under its mask.
    static bool isZembraAtr(const Bytes& atr);
    // GET DEVICE INFORMATION on the connection: the answer data.
    static Bytes deviceInfo(CardConnection& connection);
    // Tag 97 of the device information; 16 (an unknown count) without it.
    static int pinTriesLeft(CardConnection& connection);
    // The serial number text of four little-endian bytes: eight decimal
    // digits in pairs joined by "-", or "--------" past 99999999.
    static std::string serialText(const Bytes& serial);

    // The first four bytes of tag 95, reversed unless keepOrder;
    // UnknownDevice when there are fewer.
    Bytes serialNumberBytes(bool keepOrder);
    std::string serialNumberText();
    // The device's code over the DER of the attributes.
    Bytes confirm(const pkcs9::Attributes& signedAttributes);

    const std::string& readerName() const { return readerName_; }

    std::string cryptoType() override;
    int32_t keyStoreType() override;
    bool isPinSet() override;
    void setPin(const std::u16string& pin) override;
    void changePin(const std::u16string& newPin) override;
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
    std::vector<SignedData> cmsSign(const Key& key,
                                    const std::vector<pkcs9::Attributes>& attributeSets,
                                    bool isUMarv) override;
    std::vector<SignedData> signByCert(const X509& certificate,
                                       const std::vector<pkcs9::Attributes>& attributeSets,
                                       bool isUMarv) override;
    Key findKeyByCertificate(const Bytes& certificateId, bool useCache) override;
    X509 findCertificateByKey(const Key& key) override;
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;
    PublicKey getPublicKey(const Key& key) override;
    std::vector<X509> certificateList(int32_t listKind) override;
    std::u16string defaultPin() override;
    void updateKeysInfo() override;
    std::vector<Bytes> sign(const Key& key, const std::vector<Bytes>& items, bool isUMarv) override;

private:
    std::string readerName_;
};

// One PIN session on the device: connects, begins a transaction and opens
// the session with the PIN; closing runs in the destructor, also while an
// exception passes, and a failure of CLOSE itself is dropped once the
// handle is wiped (the device ends the session when it loses power).
class ZembraPinSession {
public:
    // A wrong PIN (6983) is InvalidPassword with the device's tries left,
    // KeyBlocked at 0; the connection is released before it goes on.
    ZembraPinSession(const std::string& readerName, const std::u16string& pin);
    ~ZembraPinSession();
    ZembraPinSession(const ZembraPinSession&) = delete;
    ZembraPinSession& operator=(const ZembraPinSession&) = delete;

    CardConnection& connection() const { return *card_; }
    const std::array<uint8_t, 4>& handle() const { return handle_; }

private:
    void release() noexcept;

    ConnectedCard card_;
    std::array<uint8_t, 4> handle_{};
};
