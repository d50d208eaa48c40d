#pragma once

// The MS_KEY K – Kamvo token, used entirely through our own PKCS#11 module
// "pkcs11-kamvo": GOST R 34.10-2012 keys on the card, signature checks and
// hashing in the module's software token (slot 0), and the key transport
// and content encryption of CMS EnvelopedData with the module's vendor
// mechanisms; KExp15 recipients open through the module's KEG. The functions of namespace kamvo
// choose those mechanisms and build their parameters.

#include <p11-kit/pkcs11.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pki/cms_enveloped_data.h"
#include "signer/pkcs11/pkcs11_token.h"

namespace kamvo {

// The registry value under the host's key that holds the PIN the tokens are
// issued with; unset or empty, it is kIssuedPin.
inline constexpr const char* kDefaultPinValue = "KamvoDefaultPin";
inline constexpr const char* kIssuedPin = "58147069";

// DER of the GOST 28147-89 parameter set the key transport wraps with.
inline const Bytes kKeyWrapParamSetDer = oid::Der(oid::kGost28147ParamSetZ).bytes();

// The full serial of a token-information serial field: the bytes 0x01 to
// 0x20 removed at both ends, upper-cased.
std::string fullSerialOfField(const CK_UTF8CHAR (&field)[16]);
// The store id: the last six characters of the full serial;
// apdu::CardNotFormatted for a shorter one.
std::string keyStoreIdOfSerial(const std::string& fullSerial);
// The user PIN's tries left, bits 12 to 15 of the token flags.
int pinTriesOfFlags(CK_FLAGS flags);

// The content-encryption mechanisms of GOST 28147-89 and GOST R 34.12-2015
// M and K; UnsupportedAlgorithm with the algorithm's text for others.
CK_MECHANISM_TYPE encryptionMechanism(const Algorithm& algorithm);
CK_MECHANISM_TYPE decryptionMechanism(const Algorithm& algorithm);

// The UKM length of KEG for a peer key of this many bytes: 24 for a 256-bit
// key, 16 for a 512-bit key, 0 for any other.
size_t kegUkmLength(size_t peerKeyLength);

// The parameter of the key transport mechanisms: no KDF after the
// agreement, the CryptoPro-diversified wrap, and every pointer into the
// caller's buffers (the record's UKM, encrypted key and MAC, the parameter
// set's DER, the peer's public key), which must outlive its use.
CK_KAMVO_KEY_TRANSPORT_PARAMS deriveParams(GostKeyTransport& record, Bytes& paramSetDer,
                                           Bytes& peerPublicKey);

}  // namespace kamvo

class MSKeyKKamvo : public Pkcs11Token {
public:
    // Pkcs11LoadError without the module; DeviceNotFound when it shows no
    // token for the reader; apdu::CardNotFormatted for a serial shorter than
    // six characters.
    explicit MSKeyKKamvo(const std::string& readerName);
    ~MSKeyKKamvo() override;

    // "pkcs11-kamvo" in the folder given to setMsKeyKamvoPkcs11Path.
    static std::string pkcs11ModulePath();

    std::shared_ptr<DigestEngine> digestEngine() override;
    // Checked in the module's software token, without login.
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;
    std::u16string defaultPin() override;
    // The algorithm is checked before the token is touched.
    std::vector<Bytes> cmsEncrypt(const std::vector<Bytes>& data,
                                  const std::vector<X509>& recipients,
                                  const Algorithm& encryptionAlgorithm) override;
    int pinTries() override;
    std::string pkcs11Serial() override;

protected:
    Bytes makePasswordHash(const std::u16string& password) override;
    Bytes serialData() override;
    std::map<uint8_t, std::string> paramSetMap() override;
    // A password with Cyrillic letters may have been set from its cp1251
    // bytes: it gets a second try with those, only that one counted.
    void verifyPassword(const Key& key, const std::u16string& password) override;
    CK_MECHANISM_TYPE signAlgorithm(const Algorithm& signatureAlgorithm) override;
    CK_OBJECT_HANDLE createSessionKey(CK_OBJECT_HANDLE privateKey, GostKeyTransport& keyTransport,
                                      const Bytes& peerPublicKey,
                                      const Algorithm& encryptionAlgorithm,
                                      const std::string& contentParamSet,
                                      bool forEncryption) override;
    // Every envelope but the one for a single GOST R 34.10-2012 recipient of
    // GOST 28147-89 content, which the token's key transport makes.
    bool encryptsWithEphemeralKeys(const std::vector<X509>& gostRecipients,
                                   const Algorithm& encryptionAlgorithm) override;
    // KEG on the card, KImp15 and the content here.
    std::optional<Bytes> decryptExported(CK_OBJECT_HANDLE privateKey, const EnvelopedData& envelope,
                                         const RecipientInfo& recipient) override;
    // The whole data in one call with the session key. The module draws
    // the IV of encryption itself: iv receives it.
    Bytes encrypt(CK_OBJECT_HANDLE sessionKey, const Bytes& data, Bytes& iv,
                  const Algorithm& encryptionAlgorithm) override;
    Bytes decrypt(CK_OBJECT_HANDLE sessionKey, const Bytes& iv, const Bytes& encrypted,
                  const Algorithm& encryptionAlgorithm) override;

private:
    std::string fullSerial_;
};
