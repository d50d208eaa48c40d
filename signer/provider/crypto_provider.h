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
#include <vector>

#include "common/bytes.h"
#include "pki/algorithm.h"
#include "pki/public_key.h"
#include "signer/commands/key_descriptions.h"
#include "signer/keystore/digest_engine.h"
#include "signer/provider/data_for_sign.h"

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

    // ---- session digests ----
    virtual void setDigestEngine(const std::string& cryptoType) = 0;
    // Null until setDigestEngine; shared with the caller.
    virtual std::shared_ptr<DigestEngine> currentDigestEngine() = 0;
};

// A fresh provider for a new session: nothing open, nothing selected.
std::shared_ptr<ICryptoProvider> createCryptoProvider();
