#pragma once

// The Rutoken ECP tokens served by the vendor's PKCS#11 module
// "rtpkcs11ecp". RuTokenEcp identifies the token (store id from the serial
// field, PIN state from the vendor's extended token information), checks
// GOST signatures in a session without login and reads the user PIN's tries
// with one APDU. RuToken2 adds RSA keys and the GOST 28147-89 key agreement
// and key wrap of CMS encryption; its four models differ only in their
// device information. pkcs11::RuToken is the PKCS#11 view of a
// first-generation token, used for its certificates.

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/vendor-api/rutoken_pkcs11.h"
#include "signer/pkcs11/pkcs11_token.h"
#include "signer/tokens/rutoken.h"

namespace rutoken {

// The serial bytes of a token-information serial field: blanks and control
// bytes trimmed at both ends, upper-cased, a "0" put in front of an odd
// length, read as hexadecimal.
Bytes serialBytesOfField(const CK_UTF8CHAR (&field)[16]);
// The store id as 8 upper-case hexadecimal digits; the standard conversion
// errors for a non-numeric or too large id.
std::string pkcs11SerialOfId(const std::string& id);
// One slot's extended information read for the token of the PKCS#11
// serial: nothing when the slot holds another token, else whether the user
// PIN is still the issued one.
std::optional<bool> pinToBeChangedFor(const TokenInfoExtended& info,
                                      const std::string& pkcs11Serial);
// The derivation parameter of the vendor's VKO mechanism: 9, the peer's
// public key and the UKM, each length a 32-bit little-endian word.
Bytes deriveParams(const Bytes& peerPublicKey, const Bytes& ukm);

}  // namespace rutoken

class RuTokenEcp : public Pkcs11Token {
public:
    // Pkcs11LoadError without the module; DeviceNotFound when the module
    // shows no token for the reader or its extended information.
    explicit RuTokenEcp(const std::string& readerName);
    ~RuTokenEcp() override;

    static std::string pkcs11ModulePath();
    // The first slot whose extended information reports an ECP token.
    static CK_SLOT_ID findEcpSlot();

    // Hashing in our own module when it is there, else in the vendor's.
    std::shared_ptr<DigestEngine> digestEngine() override;
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;
    // VERIFY of the user PIN without data: 16 when it is presented already,
    // the tries left, PinBlocked; other card errors go up.
    int pinTries() override;
    std::string pkcs11Serial() override;
    // From the slot whose extended serial matches; DeviceNotFound without.
    bool isPinToBeChangedOnToken();

protected:
    Bytes makePasswordHash(const std::u16string& password) override;
    Bytes serialData() override;
};

class RuToken2 : public RuTokenEcp {
public:
    explicit RuToken2(const std::string& readerName);
    ~RuToken2() override;

    Key createNewRsaKey(const std::string& alias, uint16_t systemId, const std::u16string& password,
                        uint32_t keyBits) override;
    RsaPublicKey getRsaPublicKey(const Key& key) override;
    std::vector<Bytes> rsaSign(const Key& key, const std::vector<Bytes>& items,
                               const std::vector<Algorithm>& digestAlgorithms) override;
    bool verifyRsaSign(const Bytes& data, const Bytes& signature, const RsaPublicKey& publicKey,
                       const Algorithm& digestAlgorithm) override;

    // std::invalid_argument with the module-size text unless 512 to 4096 and
    // a multiple of 256.
    static void checkRsaKeyBits(uint32_t keyBits);

protected:
    std::map<uint8_t, std::string> paramSetMap() override;
    CK_MECHANISM_TYPE signAlgorithm(const Algorithm& signatureAlgorithm) override;
    CK_OBJECT_HANDLE createSessionKey(CK_OBJECT_HANDLE privateKey, GostKeyTransport& keyTransport,
                                      const Bytes& peerPublicKey,
                                      const Algorithm& encryptionAlgorithm,
                                      const std::string& contentParamSet,
                                      bool forEncryption) override;
    bool canWrapSessionKey() override { return true; }
    void wrapSessionKey(CK_OBJECT_HANDLE sessionKey, CK_OBJECT_HANDLE privateKey,
                        GostKeyTransport& keyTransport, const Bytes& peerPublicKey,
                        const Algorithm& encryptionAlgorithm) override;
    Bytes encrypt(CK_OBJECT_HANDLE sessionKey, const Bytes& data, Bytes& iv,
                  const Algorithm& encryptionAlgorithm) override;
    Bytes decrypt(CK_OBJECT_HANDLE sessionKey, const Bytes& iv, const Bytes& encrypted,
                  const Algorithm& encryptionAlgorithm) override;

    Key generateRsaKeyPair(const std::string& alias, uint16_t systemId,
                           const std::u16string& password, uint32_t keyBits);

private:
    // The key-encryption key agreed with the peer, for wrapping or
    // unwrapping.
    CK_OBJECT_HANDLE keyEncryptionKey(CK_OBJECT_HANDLE privateKey, GostKeyTransport& keyTransport,
                                      const Bytes& peerPublicKey,
                                      const Algorithm& encryptionAlgorithm, bool forEncryption);
    void wrapInto(CK_OBJECT_HANDLE kek, CK_OBJECT_HANDLE sessionKey,
                  GostKeyTransport& keyTransport);
};

class RuToken2100 : public RuToken2 {
public:
    explicit RuToken2100(const std::string& readerName);
};

class RuToken3000 : public RuToken2 {
public:
    explicit RuToken3000(const std::string& readerName);
};

class RuToken3 : public RuToken2 {
public:
    explicit RuToken3(const std::string& readerName);
};

class RuToken3220 : public RuToken2 {
public:
    explicit RuToken3220(const std::string& readerName);
};

namespace pkcs11 {

class RuToken : public RuTokenEcp {
public:
    explicit RuToken(const std::string& readerName);
    ~RuToken() override;

protected:
    void addKeyToList(uint8_t keyNumber, const Bytes& record, bool algorithmFlag, bool hasPassword,
                      bool editable) override;
    std::map<uint8_t, std::string> paramSetMap() override;
    CK_MECHANISM_TYPE signAlgorithm(const Algorithm& signatureAlgorithm) override;
    CK_OBJECT_HANDLE createSessionKey(CK_OBJECT_HANDLE privateKey, GostKeyTransport& keyTransport,
                                      const Bytes& peerPublicKey,
                                      const Algorithm& encryptionAlgorithm,
                                      const std::string& contentParamSet,
                                      bool forEncryption) override;
    Bytes encrypt(CK_OBJECT_HANDLE sessionKey, const Bytes& data, Bytes& iv,
                  const Algorithm& encryptionAlgorithm) override;
    Bytes decrypt(CK_OBJECT_HANDLE sessionKey, const Bytes& iv, const Bytes& encrypted,
                  const Algorithm& encryptionAlgorithm) override;
};

}  // namespace pkcs11
