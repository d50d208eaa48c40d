#pragma once

// One open PKCS#11 session on one slot of a shared module, with an optional
// login, held for one guarded token operation. It knows the attributes that
// the library gives the objects it keeps on a token (certificates, key
// pairs, session keys, key meta-information) and the templates that find
// them again. The session is logged out and closed when the last holder lets
// the helper go.

#include <p11-kit/pkcs11.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "pki/algorithm.h"
#include "pki/public_key.h"
#include "pki/x509.h"
#include "signer/pkcs11/pkcs11_module.h"
#include "signer/pkcs11/pkcs11_template.h"

namespace pkcs11 {

enum class LoginType : int {
    kAdmin = 0,
    kUser = 1,
    kNone = 2,
    // No login, after the module refreshed its slot list.
    kNoneRefreshed = 3,
};

// The application marker of meta-information objects of UMarv2Key tokens.
inline constexpr std::string_view kApplicationMarker = "uMarv2";
// Marks a template as a meta-information object: the marker, and
// CKA_VENDOR_DEFINED false.
void addApplicationMarks(Template& object);

// Certificate category of the certificate that belongs to a key on the token.
inline constexpr CK_ULONG kUserCertificateCategory = 1;
// Tries a new key password allows.
inline constexpr uint8_t kKeyPasswordAttempts = 16;

class Helper {
public:
    // Opens a read-write session on the slot and, with a PIN, logs in as the
    // login type says. A failed login closes the session again. The PIN bytes
    // are wiped once used.
    Helper(std::shared_ptr<Pkcs11> module, CK_SLOT_ID slot, LoginType loginType, Bytes pin);
    // The same on the slot of the token with that serial (Pkcs11::findtSlot).
    Helper(std::shared_ptr<Pkcs11> module, const std::string& serial, LoginType loginType,
           Bytes pin);
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper();

    std::pair<LoginType, CK_SESSION_HANDLE> sessionHandle() const noexcept {
        return {loginType_, session_};
    }
    Pkcs11& module() const noexcept { return *module_; }

    // ---- objects and attributes ----
    CK_OBJECT_HANDLE createObject(const Template& object);
    void deleteObject(CK_OBJECT_HANDLE object);
    std::vector<CK_OBJECT_HANDLE> findObjects(const Template& search);
    Bytes readAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
    // The value as text; empty on any failure.
    std::string readTextAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) noexcept;
    void writeAttribute(CK_OBJECT_HANDLE object, const Bytes& value, CK_ATTRIBUTE_TYPE type);

    // The token key object of the id and class, remembered for the session.
    // An id that finds nothing is tried again without its leading zero
    // bytes; KeyNotFound when none are left to remove.
    CK_OBJECT_HANDLE findKeyObject(const Bytes& id, CK_OBJECT_CLASS objectClass);
    // The private key of the certificate: by its id, else by its public key.
    CK_OBJECT_HANDLE findPrivateKey(const X509& certificate);
    // The private key whose public key object holds this key; KeyNotFound.
    CK_OBJECT_HANDLE findPrivateKey(const PublicKey& publicKey);
    // The private key of the user certificate with this issuer Name DER and
    // serial number content; KeyNotFound.
    CK_OBJECT_HANDLE findPrivateKey(const Bytes& issuer, const Bytes& serial);
    // (public, private) of the first token private key on the GOST parameter
    // set (with CKA_DERIVE when derive is set); KeyNotFound.
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> findKeyByParams(const std::string& paramsOid,
                                                                  bool derive);

    // ---- certificates ----
    // The certificates of the category that read and parse; the id of each
    // is its CKA_ID.
    std::vector<X509> certificateList(CK_ULONG category);
    // CertificateNotFound.
    CK_OBJECT_HANDLE findCertificate(const Bytes& id, CK_ULONG category);
    void deleteCertificate(const Bytes& id, CK_ULONG category);
    // Stores the certificate under the id, then removes the earlier ones of
    // the id, so a failed store loses nothing. A module that refuses the
    // category gets the certificate without it.
    CK_OBJECT_HANDLE importCertificate(const Bytes& id, const std::string& label, const Bytes& der,
                                       CK_ULONG category, bool tokenObject);
    // Session objects, DER or PEM each; the handles in input order.
    std::vector<CK_OBJECT_HANDLE> importCertificateChain(const std::vector<Bytes>& certificates,
                                                         CK_ULONG category);
    // The Kamvo module's chain check, its result unchecked; status gets the
    // value the module reports beside it.
    CK_RV verifyCertificate(const std::vector<CK_OBJECT_HANDLE>& chain,
                            const std::vector<CK_OBJECT_HANDLE>& trusted,
                            const std::vector<Bytes>& crls, CK_ULONG& status);

    // ---- keys ----
    // A GOST key pair under the id; UnsupportedAlgorithm for other entries.
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> generateKeyPair(const Bytes& id,
                                                                  const Algorithm& signAlgorithm,
                                                                  const std::string& paramsOid,
                                                                  bool derive);
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> generateRSAKeyPair(const Bytes& id,
                                                                     const Algorithm& algorithm,
                                                                     CK_ULONG modulusBits);
    CK_OBJECT_HANDLE createSessionKey(CK_OBJECT_HANDLE baseKey, CK_MECHANISM& mechanism,
                                      const std::string& paramsOid,
                                      const Algorithm& encryptionAlgorithm, const Template& extra);
    Bytes wrapKey(CK_OBJECT_HANDLE wrappingKey, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key);
    CK_OBJECT_HANDLE unwrapKey(CK_OBJECT_HANDLE unwrappingKey, CK_MECHANISM& mechanism,
                               const Template& key, const Bytes& wrapped);
    void changePin(const Bytes& oldPin, const Bytes& newPin);

    // ---- signatures ----
    // With CKM_RSA_PKCS data must be the DER DigestInfo. Other signatures
    // come back with their two halves exchanged.
    Bytes sign(CK_OBJECT_HANDLE key, const Bytes& data, CK_MECHANISM_TYPE mechanism);
    // A GOST check of a digest with a temporary public key (X then Y,
    // big-endian); false for a signature that does not match.
    bool verifySign(const Bytes& digest, const Bytes& signature, const Bytes& publicKey,
                    const std::string& paramsOid, const Template& extra);
    // A check with a temporary object made from the template.
    bool verifyRsaSign(const Bytes& data, const Bytes& signature, const Template& key,
                       CK_MECHANISM& mechanism);

    // ---- key meta-information and key passwords ----
    CK_OBJECT_HANDLE createMetaInfo(const std::string& name, bool applicationMarked);
    // KeyNotFound.
    CK_OBJECT_HANDLE metaObjectId(const std::string& name, bool applicationMarked);
    void deleteMetaInfo(const std::string& name, bool applicationMarked);
    // Writes the block with the hash (32 bytes) and the attempts into the
    // key's label, failures reset.
    void changeKeyPassword(CK_OBJECT_HANDLE key, const Bytes& passwordHash, uint8_t attempts);
    // A key without a block in its label has no password and passes.
    // KeyBlocked when no attempt is left; InvalidPassword with the attempts
    // left (a failure counted on the token with countFailures).
    void verifyKeyPassword(CK_OBJECT_HANDLE key, const Bytes& passwordHash, bool countFailures);

private:
    void open(CK_SLOT_ID slot, Bytes pin);
    bool findKeyObjectOnce(const Bytes& id, const Bytes& classBytes, CK_OBJECT_HANDLE& handle);

    std::shared_ptr<Pkcs11> module_;
    LoginType loginType_;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    // False when another session of the process held the login already.
    bool loggedIn_ = true;
    std::map<std::pair<Bytes, Bytes>, CK_OBJECT_HANDLE> keyCache_;
};

// The signing mechanism's key-pair generation for a signature entry:
// GOST R 34.10-2001 and -2012-256 entries, -2012-512 entries, RSA and SHA
// entries; UnsupportedAlgorithm for others.
CK_MECHANISM_TYPE keyPairGenAlgorithm(const Algorithm& algorithm);
// The session-key type of a content-encryption entry; UnsupportedAlgorithm.
CK_KEY_TYPE keyTypeByEncryptionAlgorithm(const Algorithm& algorithm);
// The low byte of a key number as lower-case hexadecimal without leading
// zeros: 5 → "5", 26 → "1a".
std::string keyIdHex(unsigned keyNumber);

}  // namespace pkcs11
