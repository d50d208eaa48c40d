#pragma once

// The key store over one CryptoAPI container: at most one key pair, whose
// certificate the CSP keeps as a property of the key. The CSP families derive
// from it and add their check, naming, digest engine and four hooks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "signer/csp/capi_wrapper.h"
#include "signer/keystore/key_store.h"

// The record of a key in a CSP container, with the open key (its own context
// on the container).
class CspKeyRecord : public KeyRecord, public capi::Key {
public:
    using capi::Key::Key;
    // The algorithm of the key's hash; when the CSP cannot tell, the one of
    // the record's parameter set.
    Algorithm algorithm() const override;
};

namespace capi {

class Container : public KeyStore {
public:
    // A new container (receives a key) or one opened on an existing one.
    explicit Container(uint8_t providerType);
    Container(const std::string& containerId, uint8_t providerType);

    uint8_t providerType() const { return providerType_; }
    void setProviderType(uint8_t providerType) { providerType_ = providerType; }
    // KeyNotFound while the container is new.
    std::string containerId() const;
    // The first record as it stands; KeyNotFound when there is none.
    Key key() const;

    bool isPinSet() override;
    void setPin(const std::u16string& pin) override;
    void changePin(const std::u16string& newPin) override;
    void setKeyPassword(const Key& key, const std::u16string& password) override;
    Key createNewKey(const std::string& alias, uint16_t systemId, const Algorithm& signAlgorithm,
                     const std::string& paramsOid, const std::string& cryptoType,
                     const std::u16string& password) override;
    Key createNewRsaKey(const std::string& alias, uint16_t systemId, const std::u16string& password,
                        uint32_t keyBits) override;
    void setKeyExternalId(const Key& key, uint64_t id) override;
    void changeKeyAlias(const Key& key, const std::string& newAlias) override;
    void changeKeyPass(const Key& key, const std::u16string& newPassword) override;
    void deleteKey(const Key& key) override;
    bool isKeyPasswordSet(const Key& key) override;
    bool needInitRND() override;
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
    Key findKeyByCertificate(const Bytes& certificateId, bool useCache) override;
    X509 findCertificateByKey(const Key& key) override;
    // The CSP's check of a GOST signature, whichever family holds the key.
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;
    RsaPublicKey getRsaPublicKey(const Key& key) override;
    PublicKey getPublicKey(const Key& key) override;
    std::vector<X509> certificateList(int32_t listKind) override;
    void updateKeysInfo() override;
    std::vector<Bytes> sign(const Key& key, const std::vector<Bytes>& items, bool isUMarv) override;
    std::vector<Bytes> rsaSign(const Key& key, const std::vector<Bytes>& items,
                               const std::vector<Algorithm>& digestAlgorithms) override;

    // 75, 80 or 81 by the algorithm's family; UnsupportedAlgorithm otherwise.
    virtual uint8_t providerTypeFor(const Algorithm& algorithm);
    virtual bool isParamSetSupported(const Algorithm& algorithm,
                                     const std::string& paramSetOid) = 0;
    // The key parameter holding the key's parameter set.
    virtual uint32_t paramSetParameter() = 0;
    // The provider parameter whose text is the key's alias.
    virtual uint32_t aliasParameter() = 0;

    // Makes the CSP container named by the alias with its key.
    Key createKey(const std::string& alias, const Algorithm& algorithm,
                  const std::string& paramSetOid, uint32_t flags);
    // Puts the certificate into "MY" with the key-provider property naming
    // the container; a certificate that is there already stays as it was.
    static void installCertificateToSystemStore(uint8_t providerType,
                                                const std::string& containerId, uint32_t keySpec,
                                                const Bytes& certificateDer);

    // The CSP's signature of the data's digest.
    Bytes rawSign(const Bytes& data, const Algorithm& digestAlgorithm, bool isUMarv);

    // The certificate in "MY" whose subject key is this RSA key; empty when
    // there is none or the store cannot be read.
    static X509 findCertificateInStore(const RsaPublicKey& publicKey);
    // The certificate of an RSA key, which the CSP leaves to "MY": looked up
    // by the modulus in the CSP's byte order, then in the other.
    static X509 findRsaCertificateInStore(const CspKeyRecord& record);

private:
    void updateInfo(CspKeyRecord& record);

    bool newContainer_;
    uint8_t providerType_;
};

// The store of a kind: 2 CryptoPro, 4 Signal-COM, 8 ViPNet;
// KeyStoreNotSelected for any other.
std::shared_ptr<KeyStore> getKeyStore(int32_t storeKind, const std::string& containerId,
                                      bool createNew);
// The container ids of the types, sorted and unique; a type that fails ends
// its own list only.
std::vector<std::string> enumContainers(const std::vector<uint8_t>& providerTypes, uint32_t flags);
// The CSP check of a CSP crypto type; FunctionNotImplemented for any other.
void checkCspInstalled(const std::string& cryptoType);
uint32_t keySpec(const KeyStore::Key& keyRecord);

}  // namespace capi
