#pragma once

// A JaCarta token whose PIN, key generation, certificates and signatures go
// through the vendor's PKCS#11 module, while key records, key-password checks
// and the key list stay on the applet's objects as in JaCarta. The key pair
// of applet number n is CKA_ID 00 n on both halves in PKCS#11.
//
// No card transaction is held between login and logout: the module takes
// one around each of its own exchanges, so the module and this class take
// turns on the card.

#include <memory>
#include <string>

#include "signer/pkcs11/pkcs11_helper.h"
#include "signer/tokens/jacarta.h"

class CryptoTokenEP : public JaCarta {
public:
    // JaCarta's checks, then the module's slot of the token's serial:
    // Pkcs11LoadError when no module loads, DeviceNotFound when none sees it.
    explicit CryptoTokenEP(const std::string& readerName);
    ~CryptoTokenEP() override;

    // The first of "jcPKCS11-2" (in its folder), "jcPKCS11-2.dll" and
    // "jcPKCS11.dll" that loads; only a load failure moves on.
    static std::shared_ptr<Pkcs11> pkcs11Module();
    // CKM_GOSTR3410 for GOST R 34.10-2001; UnsupportedAlgorithm otherwise.
    static CK_MECHANISM_TYPE signAlgorithm(const Algorithm& algorithm);

    void changePin(const std::u16string& newPin) override;
    std::vector<SignedData> signByCert(const X509& certificate,
                                       const std::vector<pkcs9::Attributes>& attributeSets,
                                       bool isUMarv) override;
    std::vector<X509> certificateList(int32_t listKind) override;
    // The user certificate on the token whose public key is the key's: the
    // module keeps certificates apart from the applet's key records, and a
    // CMS must name its signer. Empty when none matches.
    X509 findCertificateByKey(const Key& key) override;

protected:
    void login(const std::u16string& pin) override;
    void logout() override;
    void updateKeysInfoImpl() override;
    Bytes signHash(const Key& key, const Bytes& hash, const Algorithm& signAlgorithm) override;
    void generateCardKeyPair(uint8_t number, const std::string& paramsOid) override;
    void deleteCardKeyPair(uint8_t number) override;

private:
    pkcs11::Helper& session() const;

    std::shared_ptr<pkcs11::Helper> helper_;
};
