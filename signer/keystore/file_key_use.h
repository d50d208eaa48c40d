#pragma once

// Loading a file key into its engine and using it: shared by the key-store
// file and the key-file folder. Callers hold fileCryptoMutex() from loading
// the key to the last use of the engine.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "signer/keystore/file_crypto.h"
#include "signer/keystore/key_store.h"

// Makes the key's engine hold the key under engineKeyName, decrypting it
// with the store's cached password (PasswordRequired when there is none)
// unless the engine already holds that name. Returns the engine. A freshly
// loaded key that fails requireFileKeyMatchesCertificate is dropped with
// its cached password.
std::shared_ptr<AbstractFileCrypto> prepareFileKey(KeyStore& store, const KeyStore::Key& key,
                                                   const std::string& engineKeyName);

// Checks a key password by loading the key with it and deriving its public
// key (and comparing it with the certificate's, when the key has one), then
// caches it; the password is forgotten first and stays forgotten
// when the key does not open. prepareEngine runs before the key is loaded
// (the Crypto-COM engine first needs the key's container).
void setFileKeyPassword(KeyStore& store, const KeyStore::Key& key, const std::u16string& password,
                        const std::string& engineKeyName,
                        const std::function<void(AbstractFileCrypto&)>& prepareEngine);

// The stored key carries no check value: a wrong password mostly decrypts to
// another usable key, and re-encrypting that would lose the real one. When
// the key's record carries a GOST certificate, the key the engine holds (the
// key is loaded first) must have the certificate's public key; otherwise the
// engine's key and the cached password are dropped and InvalidPassword is
// thrown, as for a key out of range. A key without a certificate passes:
// there is nothing to check it against.
void requireFileKeyMatchesCertificate(KeyStore& store, const KeyStore::Key& key,
                                      const std::string& engineKeyName);

// Hashes each item with the key's digest (the GOST R 34.11-94 test set in
// uMarv mode) and signs the digests with the key. The data is hashed before
// the engine is taken, so that a long hash holds no other session up.
std::vector<Bytes> signWithFileKey(KeyStore& store, const KeyStore::Key& key,
                                   const std::vector<Bytes>& items, bool isUMarv,
                                   const std::string& engineKeyName);

PublicKey fileKeyPublicKey(KeyStore& store, const KeyStore::Key& key,
                           const std::string& engineKeyName);

// The Crypto-COM engine's check of a signature over the data.
bool verifyWithCryptoCom(KeyStore& store, const Bytes& data, const Bytes& signature,
                         const Bytes& publicKey, const Algorithm& signAlgorithm,
                         const std::string& paramsOid, bool isUMarv);

// Drops the key's cached password and public key, then lets its engine drop
// the key; errors of the engine are of no interest here.
void forgetFileKey(KeyStore& store, const KeyStore::Key& key, const std::string& engineKeyName);

// The Crypto-COM digest engine, or the software one where the Crypto-COM
// library cannot be loaded.
std::shared_ptr<DigestEngine> fileStoreDigestEngine();
