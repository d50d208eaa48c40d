#pragma once

// The second-generation JaCarta GOST token, used through the vendor's module
// "jcPKCS11-2": keys, signatures and PINs go through the module (the token
// base does them); this class finds the token's slot by reader and model,
// reads the chip data for the PIN tries and the serial, and checks
// signatures with a session key in a session without login.
//
// The vendor's helper library "jckt2" is loaded with the first token and
// kept for the process.

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>

#include "common/dynamic_library.h"
#include "signer/pkcs11/pkcs11_token.h"

namespace jacarta2 {

// The chip data's user PIN tries left (byte 12 minus byte 13) and serial
// (bytes 24 to 31); apdu::CardNotFormatted for an answer of another length
// than 32 bytes.
struct ChipData {
    int pinTries;
    Bytes serial;
};
ChipData parseChipData(const Bytes& answer);

}  // namespace jacarta2

class CryptoTokenEP2 : public Pkcs11Token {
public:
    // Pkcs11LoadError without the module, a load error without "jckt2",
    // DeviceNotFound (empty text) when no slot of the reader shows a token
    // of the model.
    explicit CryptoTokenEP2(const std::string& readerName);
    ~CryptoTokenEP2() override;

    static std::string pkcs11ModulePath();
    // The first slot whose token model begins "JaCarta GOST 2.0".
    static CK_SLOT_ID findGostSlot();
    // The 32-byte chip data; apdu::CardNotFormatted for another length.
    Bytes getChipData();
    // The helper library of the process; null before the first token.
    static std::shared_ptr<const DynamicLibrary> helperLibrary();

    // Chip data byte 12 minus byte 13; 16 for a token that does not know the
    // chip-data command.
    int pinTries() override;

    std::shared_ptr<DigestEngine> digestEngine() override;
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;

protected:
    Bytes makePasswordHash(const std::u16string& password) override;
    Bytes serialData() override;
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
