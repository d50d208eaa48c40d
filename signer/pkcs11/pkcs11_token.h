#pragma once

// The key store of every token reached through a PKCS#11 module. It sits on
// the token base (login guards, template operations) and implements its
// token operations with one PKCS#11 session per login guard, keeping the
// library's conventions for keys on a token:
// - a key made here has CKA_ID 01 nn (nn the key number 1..255), shared by
//   its public and private key objects;
// - the key's meta-information block (password state and key record) is the
//   Base64 text of the private key's CKA_LABEL; older keys keep it in a data
//   object labelled keyIdHex(nn), which listing moves into the label;
// - the key's user certificate has the same CKA_ID, category 1;
// - keys of other software are listed read-only, named by subject or label
//   and id; "ftcgpk" keys by the certificate stored beside them.
// Token families supply the mechanisms, the PIN bytes, the PIN tries and the
// GOST key agreement.

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pki/cms_enveloped_data.h"
#include "signer/pkcs11/pkcs11_helper.h"
#include "signer/pkcs11/pkcs11_key_record.h"
#include "signer/tokens/abstract_token.h"

class Pkcs11Token : public AbstractToken {
public:
    // Loads the module once, so that a missing module fails here
    // (Pkcs11LoadError).
    Pkcs11Token(const std::string& readerName, std::string moduleName);
    ~Pkcs11Token() override;

    // ---- KeyStore operations ----
    void changePin(const std::u16string& newPin) override;
    void deleteKey(const Key& key) override;
    std::vector<SignedData> cmsSign(const Key& key,
                                    const std::vector<pkcs9::Attributes>& attributeSets,
                                    bool isUMarv) override;
    Bytes importUserCertificate(const Key& key, const Bytes& certificate) override;
    void deleteUserCertificate(const Key& key) override;
    Bytes importCertificate(const Bytes& certificate, int32_t listKind) override;
    void deleteCertificate(const Bytes& certificateId, int32_t listKind) override;
    std::vector<SignedData> signByCert(const X509& certificate,
                                       const std::vector<pkcs9::Attributes>& attributeSets,
                                       bool isUMarv) override;
    // One EnvelopedData per item. Every GOST recipient gets the item's one
    // content key: the first through the session key agreed with it, the
    // others through the family's wrapping of that key, or each under a key
    // agreed with an ephemeral key where the family leaves the envelope to
    // software (encryptsWithEphemeralKeys). FunctionNotImplemented
    // for store types without CMS encryption, and for a second GOST
    // recipient when the family cannot wrap an existing key;
    // std::invalid_argument for a list without GOST certificates.
    std::vector<Bytes> cmsEncrypt(const std::vector<Bytes>& data,
                                  const std::vector<X509>& recipients,
                                  const Algorithm& encryptionAlgorithm) override;
    void cmsDecrypt(std::vector<std::optional<Bytes>>& results,
                    const std::vector<Bytes>& messages) override;
    Key findKeyByCertificate(const Bytes& certificateId, bool useCache) override;
    X509 findCertificateByKey(const Key& key) override;
    std::vector<X509> certificateList(int32_t listKind) override;
    // PKCS#1 v1.5 check on the token with a temporary key, in a session
    // without login.
    bool verifyRsaSign(const Bytes& data, const Bytes& signature, const RsaPublicKey& publicKey,
                       const Algorithm& digestAlgorithm) override;

    // The token information of the slot whose description holds the
    // reader name; DeviceNotFound after ten rounds without one.
    void tokenInfo(CK_TOKEN_INFO& out);
    // Store types that offer CMS encryption and derivable keys.
    static bool cmsEncryptionSupported(const std::string& typeId);
    // The session of the current login guard; empty outside one.
    std::shared_ptr<pkcs11::Helper> sessionHelper() const { return helper_; }
    const std::string& moduleName() const noexcept { return moduleName_; }

protected:
    // ---- token operations ----
    void writeKeyRecord(const Key& key) override;
    // Opens the session and logs in. A wrong PIN is PinRequired while the
    // token still waits for its first PIN change, else InvalidPassword with
    // the tries left, or PinBlocked.
    void login(const std::u16string& pin) override;
    void logout() override;
    Key generateKeyPair(const std::string& alias, uint16_t systemId, const Algorithm& signAlgorithm,
                        const std::string& paramsOid, const std::string& cryptoType,
                        const std::u16string& password) override;
    void verifyPassword(const Key& key, const std::u16string& password) override;
    void changePassword(const Key& key, const std::u16string& newPassword) override;
    void updateKeysInfoImpl() override;
    void setKey(const Key& key, const std::u16string& password) override;
    // X then Y, each big-endian.
    Bytes getPublicKeyImpl(const Key& key) override;
    Bytes signHash(const Key& key, const Bytes& hash, const Algorithm& signAlgorithm) override;

    // ---- family operations ----
    // The signing mechanism of a signature algorithm.
    virtual CK_MECHANISM_TYPE signAlgorithm(const Algorithm& signatureAlgorithm) = 0;
    // The serial the session is opened on; the store id by default.
    virtual std::string pkcs11Serial();
    // The session key agreed between our key and the peer's: for
    // encryption a new key whose wrapped form goes into keyTransport, for
    // decryption the key unwrapped from it. contentParamSet is the GOST
    // 28147-89 parameter set the envelope's content is encrypted with, for
    // tokens whose keys carry one; empty for encryption (the token's own).
    virtual CK_OBJECT_HANDLE createSessionKey(CK_OBJECT_HANDLE privateKey,
                                              GostKeyTransport& keyTransport,
                                              const Bytes& peerPublicKey,
                                              const Algorithm& encryptionAlgorithm,
                                              const std::string& contentParamSet,
                                              bool forEncryption) = 0;
    // Whether wrapSessionKey can give an existing key to one more recipient.
    virtual bool canWrapSessionKey() { return false; }
    // Fills keyTransport with the existing session key wrapped under the
    // key-encryption key agreed with the peer. FunctionNotImplemented here.
    virtual void wrapSessionKey(CK_OBJECT_HANDLE sessionKey, CK_OBJECT_HANDLE privateKey,
                                GostKeyTransport& keyTransport, const Bytes& peerPublicKey,
                                const Algorithm& encryptionAlgorithm);
    // Whether the family leaves an envelope for these GOST recipients to
    // software: the content key drawn here and given to each recipient under
    // a key agreed with a fresh ephemeral key, as OpenSSL writes them. Here
    // the GOST R 34.12-2015 ciphers: their KExp15 export takes an ephemeral
    // key in any case, and the envelope needs nothing of the token.
    virtual bool encryptsWithEphemeralKeys(const std::vector<X509>& gostRecipients,
                                           const Algorithm& encryptionAlgorithm);
    // The content for a KExp15 recipient (GOST R 34.12-2015 content) whose
    // private key is on the token; nothing when it does not open.
    // UnsupportedAlgorithm here.
    virtual std::optional<Bytes> decryptExported(CK_OBJECT_HANDLE privateKey,
                                                 const EnvelopedData& envelope,
                                                 const RecipientInfo& recipient);
    // A module that draws the IV itself hands it back in iv.
    virtual Bytes encrypt(CK_OBJECT_HANDLE sessionKey, const Bytes& data, Bytes& iv,
                          const Algorithm& encryptionAlgorithm) = 0;
    virtual Bytes decrypt(CK_OBJECT_HANDLE sessionKey, const Bytes& iv, const Bytes& encrypted,
                          const Algorithm& encryptionAlgorithm) = 0;
    // std::logic_error "not pkcs11 key" for keys of other stores.
    virtual CK_OBJECT_HANDLE publicKeyHandle(const Key& key);
    virtual CK_OBJECT_HANDLE privateKeyHandle(const Key& key);
    // User PIN tries left.
    virtual int pinTries() = 0;

    // ---- shared with the families ----
    // The RSA public key of a key: modulus and exponent.
    RsaPublicKey getRsaPublicKeyImpl(const Key& key);
    // A key pair with CKA_DERIVE on the parameter set (an exchange set counts
    // as its signature set), found or generated: (public, private).
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> findOrGenerateKeyPairByParams(
        const Algorithm& signatureAlgorithm, const std::string& paramsOid, bool derive);
    // 01 nn with nn the smallest free key number of the private keys.
    Bytes getNextKeyId();
    std::vector<uint8_t> keyFilesIds(CK_OBJECT_CLASS objectClass);
    // GOST R 34.11-94 of the family's bytes of the password.
    Bytes passwordHash(const std::u16string& password);
    // The handle form of changePassword.
    void changePassword(CK_OBJECT_HANDLE privateKey, const std::u16string& newPassword);
    // Signs a digest; CKM_RSA_PKCS gets the DigestInfo of the digest.
    Bytes signDigest(CK_OBJECT_HANDLE privateKey, const Bytes& digest, CK_MECHANISM_TYPE mechanism);
    pkcs11::Helper& helper() const;

private:
    std::shared_ptr<Pkcs11> module() const;
    [[noreturn]] void handlePinError();
    void checkCmsEncryptionSupported();
    void addUmarvKey(CK_OBJECT_HANDLE handle, const Bytes& id, const std::string& label);
    void addCommonKey(CK_OBJECT_HANDLE handle, const Bytes& id, const std::string& label);
    void checkFakturaKey(const Bytes& id);
    void addKeyByX509(const X509& certificate);
    void addPkcs11Key(const Bytes& id, const Bytes& record, bool hasPassword, bool editable,
                      const X509& certificate);
    std::vector<std::pair<pkcs9::Attributes, Bytes>> attributesWithDigest(
        const Algorithm& digestAlgorithm, const std::vector<pkcs9::Attributes>& attributeSets,
        bool isUMarv);

    std::shared_ptr<pkcs11::Helper> helper_;
    std::string moduleName_;
};
