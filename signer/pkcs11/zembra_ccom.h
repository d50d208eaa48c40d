#pragma once

// The Zembra device with signing keys. The device keeps the PIN, the serial
// number and the confirmation code (Zembra); the device vendor's PKCS#11
// module "zembra-pkcs" stores, as data objects on the token whose serial is
// the store id, the Crypto-COM key container, each key's password-protected
// encoding, its meta-information block (record and failed password
// attempts) and its certificate; the Crypto-COM library on the host does
// all cryptography. Every operation opens its own module session, logged
// in with the cached device PIN, for its whole length.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "signer/tokens/zembra.h"

class CryptoCom;

namespace pkcs11 {
class Helper;
}

// The process-wide folder of the module; every new session sets it. A null
// pointer or length 0 is the empty folder, where the module is looked up by
// its bare name.
void setZembraPkcs11Path(const char* folder, size_t length);
// "zembra-pkcs", with the folder and "/" in front when one is set.
std::string zembraModulePath();

class ZembraCcom : public Zembra {
public:
    explicit ZembraCcom(const std::string& readerName);
    ~ZembraCcom() override;

    // A logged-in session on the store's token. PinLengthRange for an empty
    // PIN; a wrong PIN is InvalidPassword with the device's tries left
    // (PinBlocked at 0); a token not found is looked for once more in a
    // freshly loaded module when reuseModule is set.
    std::shared_ptr<pkcs11::Helper> createPkcs11Session(const std::u16string& pin,
                                                        bool reuseModule);
    // PseNotInitialized when the token has no key container.
    CK_OBJECT_HANDLE findPse(pkcs11::Helper& session);
    // KeyNotFound.
    CK_OBJECT_HANDLE findSecretKeyObject(pkcs11::Helper& session, const std::string& alias);
    // Loads the token's key container into the library when it differs from
    // the library's, and writes the library's view back to the token.
    // ZembraCryptoComPackageError for the "ccom33" package.
    void initKeyContainer(pkcs11::Helper& session);
    Bytes readSecretKey(pkcs11::Helper& session, const std::string& alias);
    // EmptyKeyAlias, std::invalid_argument for an empty encoding.
    void setCachedPkcs8(const std::string& alias, const Bytes& encoded);
    // Checks the password with the library and counts failures on the token.
    void verifyKeyPassword(pkcs11::Helper& session, const std::string& alias,
                           const Bytes& encodedKey, const std::u16string& password);

    void setKeyPassword(const Key& key, const std::u16string& password) override;
    Key createNewKey(const std::string& alias, uint16_t systemId, const Algorithm& signAlgorithm,
                     const std::string& paramsOid, const std::string& cryptoType,
                     const std::u16string& password) override;
    void setKeyExternalId(const Key& key, uint64_t id) override;
    void changeKeyPass(const Key& key, const std::u16string& newPassword) override;
    void deleteKey(const Key& key) override;
    bool needInitRND() override;
    void initRND(const std::shared_ptr<RandomInputSource>& source) override;
    std::shared_ptr<DigestEngine> digestEngine() override;
    std::vector<SignedData> cmsSign(const Key& key,
                                    const std::vector<pkcs9::Attributes>& attributeSets,
                                    bool isUMarv) override;
    Bytes importUserCertificate(const Key& key, const Bytes& certificate) override;
    void deleteUserCertificate(const Key& key) override;
    std::vector<SignedData> signByCert(const X509& certificate,
                                       const std::vector<pkcs9::Attributes>& attributeSets,
                                       bool isUMarv) override;
    Key findKeyByCertificate(const Bytes& certificateId, bool cachedFirst) override;
    X509 findCertificateByKey(const Key& key) override;
    void forgetKey(const Key& key) override;
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;
    PublicKey getPublicKey(const Key& key) override;
    std::vector<X509> certificateList(int32_t listKind) override;
    void updateKeysInfo() override;
    std::vector<Bytes> sign(const Key& key, const std::vector<Bytes>& items, bool isUMarv) override;

private:
    friend class ZembraKeyScope;

    std::shared_ptr<pkcs11::Helper> openSession();
    void readKeyList(pkcs11::Helper& session);

    std::map<std::string, Bytes> encodedKeys_;
};

// Selects a key in the library for the length of one operation, under the
// library's lock, and forgets it on leaving.
class ZembraKeyScope {
public:
    ZembraKeyScope(const KeyStore::Key& key, ZembraCcom& store);
    ~ZembraKeyScope();
    ZembraKeyScope(const ZembraKeyScope&) = delete;
    ZembraKeyScope& operator=(const ZembraKeyScope&) = delete;

    CryptoCom& engine() const { return *engine_; }

private:
    std::lock_guard<std::recursive_mutex> lock_;
    std::shared_ptr<CryptoCom> engine_;
    std::string name_;
};
