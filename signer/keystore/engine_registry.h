#pragma once

// The engines and stores the device families make (the CSPs and Crypto-COM,
// the PKCS#11 modules) sit above the key stores, whose factories
// (getDigestEngine, getVerifySignEngine, getFileKeyStore) hand them out. Each
// family registers its makers here at the library's start-up
// (registerDeviceFamilies), which then marks the registration complete. A
// factory answers a type no family has registered as it answers an unknown
// one; a look-up before the registration is complete throws
// EngineRegistrationMissing instead, since every CSP and PKCS#11 type would
// otherwise pass for unknown in a program that forgot to register.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "signer/keystore/startup_registrations.h"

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

// A fault of the program, not of the request: it looked an engine up before
// registerDeviceFamilies() had run.
class EngineRegistrationMissing : public std::logic_error {
public:
    EngineRegistrationMissing();
};

// The makers of the families. Found on every factory call, so neither a lock
// nor a copy: a registered maker stays as it is for the life of the registry.
class EngineRegistry {
public:
    void addDigestEngine(CryptoTypeMatch serves, DigestEngineMaker make);
    void addVerifySignEngine(CryptoTypeMatch serves, VerifySignEngineMaker make);
    void addFileKeyStore(int32_t storeKind, FileKeyStoreMaker make);
    // Every family has registered; look-ups may begin.
    void markComplete();

    // The maker registered for a type or kind, null when none is;
    // EngineRegistrationMissing before markComplete().
    const DigestEngineMaker* findDigestEngine(std::string_view cryptoType) const;
    const VerifySignEngineMaker* findVerifySignEngine(std::string_view cryptoType) const;
    const FileKeyStoreMaker* findFileKeyStore(int32_t storeKind) const;

private:
    // Room for what the families register, with some to spare.
    static constexpr std::size_t kMakersPerFactory = 16;
    template <typename Maker>
    using MakersByType = StartupRegistrations<std::pair<CryptoTypeMatch, Maker>, kMakersPerFactory>;

    void requireComplete() const;

    MakersByType<DigestEngineMaker> digestMakers_;
    MakersByType<VerifySignEngineMaker> verifyMakers_;
    StartupRegistrations<std::pair<int32_t, FileKeyStoreMaker>, kMakersPerFactory> fileStoreMakers_;
    std::atomic<bool> complete_{false};
};

// The process's registry, which the functions below fill and read.
EngineRegistry& engineRegistry();

void registerDigestEngine(CryptoTypeMatch serves, DigestEngineMaker make);
void registerVerifySignEngine(CryptoTypeMatch serves, VerifySignEngineMaker make);
// A store kind of the file stores (keystore_kind) kept by a family's library.
void registerFileKeyStore(int32_t storeKind, FileKeyStoreMaker make);
// Called by registerDeviceFamilies() once every family has registered.
void completeEngineRegistration();

const DigestEngineMaker* findDigestEngineMaker(std::string_view cryptoType);
const VerifySignEngineMaker* findVerifySignEngineMaker(std::string_view cryptoType);
const FileKeyStoreMaker* findFileKeyStoreMaker(int32_t storeKind);
