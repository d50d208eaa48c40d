#pragma once

// The one interface through which the command layer reaches keys, key stores
// and cryptography. Each session owns one provider; the provider keeps the
// session's open key stores, its current key store and its current key.
//
// Aliases, key-store ids, crypto-type ids and OIDs are UTF-8; PINs and key
// passwords are UTF-16 and never travel as narrow text.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "pki/algorithm.h"
#include "pki/asn1_time.h"
#include "pki/public_key.h"
#include "pki/request_extensions.h"
#include "pki/subject_dn.h"
#include "pki/x509.h"
#include "signer/keystore/digest_engine.h"
#include "signer/provider/data_for_sign.h"
#include "signer/records/key_descriptions.h"

class RandomInputSource;

class ICryptoProvider {
public:
    virtual ~ICryptoProvider() = default;

    // ---- provider state and key-store selection ----
    // Forgets the current key's secrets and empties every open store's caches.
    virtual void reset() = 0;
    virtual std::vector<std::string> availableCryptoTypes(
        const std::vector<std::string>& filter) = 0;
    // "null" when the version cannot be told.
    virtual std::string cryptoTypeVersion(const std::string& cryptoType) = 0;
    virtual CryptoTypeInfo getCryptoTypeInfo(const std::string& cryptoType) = 0;
    virtual std::vector<std::string> keyStoreList(int32_t kind) = 0;
    // Reader name → error text of the last token listing.
    virtual std::map<std::string, std::string> keyStoreErrors() = 0;
    virtual void selectKeyStore(int32_t kind, const std::string& id, bool createNew) = 0;
    virtual void clearCurrentKeyStoreCache() = 0;
    virtual void forgetKeyStore() = 0;
    virtual KeyStoreInfo getKeyStoreInfo() = 0;

    // ---- key operations ----
    virtual void setPin(const std::u16string& pin) = 0;
    virtual void changePin(const std::u16string& newPin) = 0;
    virtual bool needInitRND() = 0;
    virtual void initRND(const std::shared_ptr<RandomInputSource>& source) = 0;
    // Reads alias, system id, signature algorithm, parameter set, crypto type
    // and RSA key size of the template.
    virtual void createNewKey(const KeyInfo& keyTemplate, const std::u16string& password) = 0;
    // What createNewKey refuses of the template before it touches the store
    // (its algorithm, its parameter set), refused without the password: the
    // command asks for the password only after this check.
    virtual void checkNewKey(const KeyInfo& /*keyTemplate*/) {}
    virtual std::vector<KeyInfo> getKeys() = 0;
    virtual KeyInfo setKey(const std::string& alias) = 0;
    // Drops the current key's cached password and public key; never fails.
    virtual void forgetCurrentKey() = 0;
    virtual void forgetKey() = 0;
    virtual KeyInfo getKeyInfo() = 0;
    virtual void setKeyPassword(const std::u16string& password) = 0;
    virtual std::u16string getKeyPassword() = 0;
    virtual void setKeyExternalId(uint64_t id) = 0;
    virtual void changeKeyAlias(const std::string& newAlias) = 0;
    virtual void changeKeyPassword(const std::u16string& newPassword) = 0;
    virtual void deleteKey() = 0;

    // ---- signing ----
    virtual std::vector<Bytes> rawSign(const std::vector<Bytes>& data, bool isUMarv,
                                       const std::vector<Algorithm>& rsaDigestAlgorithms) = 0;
    // One DER CMS per item, in item order.
    virtual std::vector<Bytes> cmsSign(const std::vector<DataForSign>& items, bool isUMarv) = 0;
    // Selects the key of one of the store's own certificates.
    virtual KeyInfo setKeyByCertificate(const Bytes& certId) = 0;
    // Signs with the certificate's key; a certificate the store holds
    // without a key record is signed by the store itself.
    virtual std::vector<Bytes> signByCertificate(const Bytes& certId,
                                                 const std::vector<DataForSign>& items,
                                                 bool isUMarv) = 0;
    virtual PublicKey getPublicKey(bool isUMarv) = 0;
    virtual PublicKeyInfo getSubjectPublicKeyInfo() = 0;

    // ---- certificates and requests ----
    // The current store's list of the kind (1: the keys' own certificates,
    // 4: revocation lists), also kept in the store's cache.
    virtual std::vector<X509> certificateList(int32_t listKind) = 0;
    // The current key's certificate; empty when it has none.
    virtual X509 getCertificate() = 0;
    // DER or PEM; for list kind 1 the current key's certificate, which must
    // carry the key's public key. The id the store gave it (empty for a CRL).
    virtual Bytes importCertificate(const Bytes& certificate, int32_t listKind) = 0;
    virtual void deleteCertificate(const Bytes& certId, int32_t listKind) = 0;
    // The current key's certificate into the user's system store; only for
    // CryptoAPI containers.
    virtual void installCertificateToSystemStore() = 0;
    // Requests with the current key; GOST R 34.10-2001 keys are refused.
    virtual Bytes createPkcs10(const SubjectDN& subject, RequestExtensions& extensions, bool der,
                               const Algorithm& digestAlgorithm) = 0;
    virtual Bytes pkcs10Sign(const Bytes& requestInfo, bool der,
                             const Algorithm& digestAlgorithm) = 0;
    // A certificate for the request (DER or PEM), which must carry the
    // current key's public key and a valid signature, signed with that key.
    virtual X509 createSelfSignedCertificate(const Bytes& request, uint64_t serialNumber,
                                             const std::pair<Asn1Time, Asn1Time>& validity) = 0;

    // ---- verification: true or false for the signature, errors for all else ----
    virtual bool verifyRawSign(const Bytes& data, const Bytes& signature,
                               const PublicKey& publicKey, const std::string& signAlgorithmOid,
                               const std::string& paramsOid, const std::string& cryptoType,
                               bool isUMarv) = 0;
    // A CMS without certificates is checked with the given key; one with
    // certificates with its signers' own, each of which must then also carry
    // the given key when one is given.
    virtual bool verifyDetachedSign(const Bytes& data, const Bytes& cms,
                                    const std::string& cryptoType, bool isUMarv,
                                    const PublicKey& publicKey, const std::string& paramsOid) = 0;
    virtual bool verifyAttachedSign(const Bytes& cms, const std::string& cryptoType, bool isUMarv,
                                    const PublicKey& publicKey, const std::string& paramsOid) = 0;
    // The request's signature with its own public key; DER or PEM.
    virtual bool verifyPkcs10Sign(const Bytes& request, const std::string& cryptoType) = 0;
    // Throws the certificate-check error carrying the failing position.
    virtual void verifyCertificate(const std::vector<Bytes>& certificates,
                                   const std::vector<Bytes>& trustedCertificates,
                                   const std::vector<Bytes>& crls) = 0;

    // ---- encryption: not tied to the current key ----
    // CMS enveloped data, one per data item, each for every recipient
    // certificate (DER): CryptoAPI for the CSP crypto types, the first open
    // device for "kamvo" and the RuToken-2 types (it becomes the current
    // store); FunctionNotImplemented for any other type.
    virtual std::vector<Bytes> cmsEncrypt(const std::vector<Bytes>& data,
                                          const std::vector<Bytes>& recipients,
                                          const std::string& algorithmOid,
                                          const std::string& cryptoType) = 0;
    // One plaintext per message; the devices of the type are tried in turn
    // until every message is open (DeviceNotFound after one relisting).
    virtual std::vector<Bytes> cmsDecrypt(const std::vector<Bytes>& messages,
                                          const std::string& cryptoType) = 0;

    // ---- devices ----
    // The PC/SC readers of the machine.
    virtual std::vector<std::string> listReaders() = 0;
    // The rest act on the current store (KeyStoreNotSelected without one).
    // The device's answer; false for a store that is no device.
    virtual bool setLumvexSignFontSize(uint8_t size) = 0;
    // InvalidTokenCPC for a store that is no device or a device that cannot
    // hold the container.
    virtual void createCryptoProContainer() = 0;
    // The Zembra device's confirmation code over the digest and the page's
    // attributes, as a DER CMS SignedData without certificates.
    virtual Bytes confirm(const Bytes& digest,
                          const std::vector<SignedAttributeEntry>& attributes) = 0;

    // ---- session digests ----
    virtual void setDigestEngine(const std::string& cryptoType) = 0;
    // Null until setDigestEngine; shared with the caller.
    virtual std::shared_ptr<DigestEngine> currentDigestEngine() = 0;
};

// A fresh provider for a new session: nothing open, nothing selected.
std::shared_ptr<ICryptoProvider> createCryptoProvider();
