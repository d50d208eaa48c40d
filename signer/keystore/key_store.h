#pragma once

// The common base of every key store: the key-store file and folder, CSP and
// vendor-library containers, the Zembra device and every token. The provider
// reaches a store only through the virtual operations here; each store does
// what its medium can and leaves the rest to the defaults of this class
// (FunctionNotImplemented where there is none).
//
// A store has no lock: calls on one store must not overlap. Its owner (the
// session's provider) keeps them apart.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "pki/algorithm.h"
#include "pki/cms_signed_data.h"
#include "pki/pkcs10.h"
#include "pki/pkcs9_attributes.h"
#include "pki/public_key.h"
#include "pki/request_extensions.h"
#include "pki/subject_dn.h"
#include "pki/x509.h"
#include "signer/keystore/certified_key_marks.h"
#include "signer/keystore/digest_engine.h"
#include "signer/keystore/key_record.h"
#include "signer/keystore/masked_secret_cache.h"
// keystore_kind: the numeric kinds of key store that keyStoreType answers.
#include "signer/records/key_descriptions.h"

// The caller's source of entropy for stores whose generator must be seeded
// before they make keys (defined with those stores).
class RandomInputSource;

// The certificate lists of a key store: the user's own certificates, the
// authorities' certificates and the revocation lists.
inline constexpr int32_t kUserCertificateList = 1;
inline constexpr int32_t kCaCertificateList = 2;
inline constexpr int32_t kCrlList = 4;

class KeyStore {
public:
    using Key = std::shared_ptr<KeyRecord>;
    using KeyMap = std::map<std::string, Key>;

    // Draws the mask of the secret caches; qs::GetRandomError when the
    // random source fails, and no store is made.
    KeyStore();
    KeyStore(const KeyStore&) = delete;
    KeyStore& operator=(const KeyStore&) = delete;
    // Wipes the cached PIN and key passwords.
    virtual ~KeyStore();

    // ---- operations of the medium, in the order of the interface ----

    // FunctionNotImplemented for a store without a crypto type of its own.
    virtual std::string cryptoType() = 0;
    // The same without the exception: empty text where cryptoType throws
    // FunctionNotImplemented. Asked before every signature, where throwing
    // costs more than the question.
    virtual std::string cryptoTypeIfAny();
    virtual int32_t keyStoreType() = 0;
    // The store can act without asking for its PIN.
    virtual bool isPinSet() = 0;
    // Forget the cached PIN, check the new one on the medium, then cache it.
    virtual void setPin(const std::u16string& pin) = 0;
    virtual void changePin(const std::u16string& newPin) = 0;
    // A signed request for the key. The extensions' signing tool is filled
    // with the crypto type's display name when asked for and empty.
    virtual Bytes createPkcs10(const Key& key, const SubjectDN& subject,
                               RequestExtensions& extensions, bool der,
                               const Algorithm& digestAlgorithm);
    // The request body signed with the key, as DER or as PEM text.
    virtual Bytes pkcs10Sign(const Key& key, const Bytes& requestInfo, bool der,
                             const Algorithm& digestAlgorithm);
    virtual void setKeyPassword(const Key& key, const std::u16string& password) = 0;
    virtual Key createNewKey(const std::string& alias, uint16_t systemId,
                             const Algorithm& signAlgorithm, const std::string& paramsOid,
                             const std::string& cryptoType, const std::u16string& password) = 0;
    virtual Key createNewRsaKey(const std::string& alias, uint16_t systemId,
                                const std::u16string& password, uint32_t keyBits);
    virtual void setKeyExternalId(const Key& key, uint64_t id) = 0;
    virtual void changeKeyAlias(const Key& key, const std::string& newAlias) = 0;
    virtual void changeKeyPass(const Key& key, const std::u16string& newPassword) = 0;
    virtual void deleteKey(const Key& key) = 0;
    // The key's password is cached.
    virtual bool isKeyPasswordSet(const Key& key);
    virtual bool needInitRND();
    // Only the Lumvex token draws the signed text on its screen; every other
    // store says no and ignores the font size.
    virtual bool isLumvexSignSupported() { return false; }
    virtual bool setLumvexSignFontSize(int /*size*/) { return false; }
    virtual void initRND(const std::shared_ptr<RandomInputSource>& source);
    virtual std::shared_ptr<DigestEngine> digestEngine() = 0;
    // One SignedData per attribute set, signed with the key.
    virtual std::vector<SignedData> cmsSign(const Key& key,
                                            const std::vector<pkcs9::Attributes>& attributeSets,
                                            bool isUMarv);
    // The identifier under which the store keeps the certificate.
    virtual Bytes importUserCertificate(const Key& key, const Bytes& certificate) = 0;
    virtual void deleteUserCertificate(const Key& key) = 0;
    virtual Bytes importCertificate(const Bytes& certificate, int32_t listKind) = 0;
    virtual void deleteCertificate(const Bytes& certificateId, int32_t listKind) = 0;
    virtual void importCertificateCrl(const Bytes& crl);
    virtual std::vector<SignedData> signByCert(const X509& certificate,
                                               const std::vector<pkcs9::Attributes>& attributeSets,
                                               bool isUMarv) = 0;
    virtual std::vector<Bytes> cmsEncrypt(const std::vector<Bytes>& data,
                                          const std::vector<X509>& recipients,
                                          const Algorithm& encryptionAlgorithm);
    // Fills the result entry of every message the medium can decrypt and
    // leaves the entries already filled as they are. An entry is set or not
    // apart from its bytes: an empty content is a result like any other.
    virtual void cmsDecrypt(std::vector<std::optional<Bytes>>& results,
                            const std::vector<Bytes>& messages);
    virtual Key findKeyByCertificate(const Bytes& certificateId, bool useCache) = 0;
    virtual X509 findCertificateByKey(const Key& key) = 0;
    // Forgets the PIN, the key passwords, the public keys, the keys and the
    // certificate lists.
    virtual void clearCache();
    virtual void forgetPin();
    // The key's password, and with it the mark of the key's check against
    // its certificate.
    virtual void forgetKeyPassword(const std::string& alias);
    // The key's password and public key; the key stays in the key map.
    virtual void forgetKey(const Key& key);
    // PasswordRequired (with the alias) when none is cached.
    virtual std::u16string getKeyPassword(const std::string& alias);
    virtual bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                            const Algorithm& signAlgorithm, const std::string& paramsOid,
                            bool isUMarv) = 0;
    virtual RsaPublicKey getRsaPublicKey(const Key& key);
    // The GOST public key in the store's own byte order.
    virtual PublicKey getPublicKey(const Key& key) = 0;
    virtual std::vector<X509> certificateList(int32_t listKind) = 0;
    // The PIN of a store that still has its factory PIN.
    virtual std::u16string defaultPin();
    virtual void cachePin(const std::u16string& pin);
    virtual void cacheKeyPassword(const std::string& alias, const std::u16string& password);
    // The default PIN while it is to be changed, else the cached PIN;
    // PinRequired when none is cached.
    virtual std::u16string getPin();
    // Whether getPin answers now (false where it would throw PinRequired).
    bool pinAtHand();
    // Re-reads the keys of the medium (clearKeys, then addKey for each).
    virtual void updateKeysInfo() = 0;
    // Hashes each item with the key's digest and signs it.
    virtual std::vector<Bytes> sign(const Key& key, const std::vector<Bytes>& items,
                                    bool isUMarv) = 0;
    virtual std::vector<Bytes> rsaSign(const Key& key, const std::vector<Bytes>& items,
                                       const std::vector<Algorithm>& digestAlgorithms);

    // ---- shared state and operations ----

    std::string id() const { return id_; }
    void setId(const std::string& id) { id_ = id; }
    bool hasPin() const noexcept { return hasPin_; }
    void setHasPin(bool hasPin) noexcept { hasPin_ = hasPin; }
    bool isPinToBeChanged() const noexcept { return isPinToBeChanged_; }
    void setPinToBeChanged(bool toBeChanged) noexcept { isPinToBeChanged_ = toBeChanged; }

    // Inserts or replaces the record under its alias; EmptyKeyAlias for a
    // record without one.
    void addKey(const Key& key);
    void removeKey(const Key& key);
    void clearKeys() { keys_.clear(); }
    KeyMap keys() const { return keys_; }
    KeyMap updatedKeys();

    // The key whose alias is the same as the given one once both are
    // normalised. With cachedFirst the key map is searched first and the
    // medium re-read only when nothing matches; without, the medium is
    // re-read first. EmptyKeyAlias for an empty alias, KeyNotFound.
    Key findKeyByAlias(const std::string& alias, bool cachedFirst);
    Key findKeyByExternalId(uint64_t id, bool cachedFirst);

    // The certificate with the identifier in the first of the lists that
    // holds it. With useCache the cached lists are searched first.
    // CertificateNotFound.
    X509 findCertificate(const Bytes& certificateId, const std::vector<int32_t>& listKinds,
                         bool useCache);
    std::vector<X509> updateCertificateList(int32_t listKind);
    void addCachedCertificate(const X509& certificate, int32_t listKind);
    void removeCachedCertificate(const Bytes& certificateId, int32_t listKind);

    // The key's public key, read from the medium once per alias. GOST keys
    // come in certificate byte order unless storeOrder is set.
    PublicKey publicKey(const Key& key, bool storeOrder);
    PublicKeyInfo subjectPublicKeyInfo(const Key& key);

    // The keys of this store found to be their certificates', by trimmed
    // alias; each mark goes with the key's cached password.
    CertifiedKeyMarks& certifiedKeys() noexcept { return certifiedKeys_; }

    // GOST signatures from sign, with their halves exchanged unless isUMarv
    // is set; RSA signatures from rsaSign. UnknownAlgorithm for other keys.
    std::vector<Bytes> rawSign(const Key& key, const std::vector<Bytes>& items, bool isUMarv,
                               const std::vector<Algorithm>& digestAlgorithms);

    Bytes digest(const Bytes& data, const Algorithm& digestAlgorithm, bool reverse,
                 std::string_view paramsOid);

    // The form in which two aliases are compared: JSON-escaped, then without
    // slashes and backslashes; for Crypto-COM stores cut at ".key".
    static std::string normalizeAlias(std::string_view alias, int32_t storeKind);

private:
    // Reads the secret caches, for the tests that check they hold nothing in
    // clear.
    friend class testsupport::SecretCacheProbe;

    // Both secret caches share the store's one mask.
    explicit KeyStore(std::u16string cacheMask);

    std::string id_;
    bool hasPin_ = false;
    KeyMap keys_;
    MaskedSecretCache pinCache_;
    MaskedSecretCache keyPasswordCache_;
    std::map<std::string, PublicKey> publicKeyCache_;
    CertifiedKeyMarks certifiedKeys_;
    std::map<int32_t, std::vector<X509>> certificateCache_;
    bool isPinToBeChanged_ = false;
};

// The name of a key inside a file-crypto engine or a password cache: the
// store id, "_", the alias.
std::string makeCryptoKeyId(const std::string& storeId, const std::string& alias);

// The registry value that holds the base default PIN, under the host's key;
// unset, the PIN is "12345678".
inline constexpr const char* kDefaultPinValue = "DefaultPin";
