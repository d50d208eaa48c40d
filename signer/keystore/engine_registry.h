#pragma once

// The engines and stores the device families make (the CSPs and Crypto-COM,
// the PKCS#11 modules) sit above the key stores, whose factories
// (getDigestEngine, getVerifySignEngine, getFileKeyStore) hand them out. Each
// family registers its makers here at the library's start-up
// (registerDeviceFamilies); a factory answers a type no family has
// registered as it answers an unknown one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class DigestEngine;
class KeyStore;
class VerifySignEngine;

// Whether a maker serves a key-store type id.
using CryptoTypeMatch = std::function<bool(std::string_view cryptoType)>;
using DigestEngineMaker = std::function<std::shared_ptr<DigestEngine>(std::string_view cryptoType)>;
using VerifySignEngineMaker =
    std::function<std::shared_ptr<VerifySignEngine>(std::string_view cryptoType)>;
using FileKeyStoreMaker =
    std::function<std::shared_ptr<KeyStore>(const std::string& path, bool createNew)>;

void registerDigestEngine(CryptoTypeMatch serves, DigestEngineMaker make);
void registerVerifySignEngine(CryptoTypeMatch serves, VerifySignEngineMaker make);
// A store kind of the file stores (keystore_kind) kept by a family's library.
void registerFileKeyStore(int32_t storeKind, FileKeyStoreMaker make);

// The maker registered for a type or kind, null when none is. Found on every
// factory call, so neither a lock nor a copy: a registered maker stays as it
// is for the life of the process.
const DigestEngineMaker* findDigestEngineMaker(std::string_view cryptoType);
const VerifySignEngineMaker* findVerifySignEngineMaker(std::string_view cryptoType);
const FileKeyStoreMaker* findFileKeyStoreMaker(int32_t storeKind);
