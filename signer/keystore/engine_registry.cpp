#include "signer/keystore/engine_registry.h"

#include <span>

namespace {

template <typename Maker>
const Maker* findByType(std::span<const std::pair<CryptoTypeMatch, Maker>> makers,
                        std::string_view cryptoType) {
    for (const auto& [serves, make] : makers) {
        if (serves(cryptoType)) {
            return &make;
        }
    }
    return nullptr;
}

}  // namespace

EngineRegistrationMissing::EngineRegistrationMissing()
    : std::logic_error(
          "engine registry read before registerDeviceFamilies(): the program must register the "
          "device families at start-up") {}

void EngineRegistry::addDigestEngine(CryptoTypeMatch serves, DigestEngineMaker make) {
    digestMakers_.add({std::move(serves), std::move(make)});
}

void EngineRegistry::addVerifySignEngine(CryptoTypeMatch serves, VerifySignEngineMaker make) {
    verifyMakers_.add({std::move(serves), std::move(make)});
}

void EngineRegistry::addFileKeyStore(int32_t storeKind, FileKeyStoreMaker make) {
    fileStoreMakers_.add({storeKind, std::move(make)});
}

void EngineRegistry::markComplete() {
    complete_.store(true, std::memory_order_release);
}

void EngineRegistry::requireComplete() const {
    if (!complete_.load(std::memory_order_acquire)) {
        throw EngineRegistrationMissing();
    }
}

const DigestEngineMaker* EngineRegistry::findDigestEngine(std::string_view cryptoType) const {
    requireComplete();
    return findByType(digestMakers_.entries(), cryptoType);
}

const VerifySignEngineMaker* EngineRegistry::findVerifySignEngine(
    std::string_view cryptoType) const {
    requireComplete();
    return findByType(verifyMakers_.entries(), cryptoType);
}

const FileKeyStoreMaker* EngineRegistry::findFileKeyStore(int32_t storeKind) const {
    requireComplete();
    // A kind registered again is served by its latest maker.
    const auto makers = fileStoreMakers_.entries();
    for (auto entry = makers.rbegin(); entry != makers.rend(); ++entry) {
        if (entry->first == storeKind) {
            return &entry->second;
        }
    }
    return nullptr;
}

EngineRegistry& engineRegistry() {
    static EngineRegistry registry;
    return registry;
}

void registerDigestEngine(CryptoTypeMatch serves, DigestEngineMaker make) {
    engineRegistry().addDigestEngine(std::move(serves), std::move(make));
}

void registerVerifySignEngine(CryptoTypeMatch serves, VerifySignEngineMaker make) {
    engineRegistry().addVerifySignEngine(std::move(serves), std::move(make));
}

void registerFileKeyStore(int32_t storeKind, FileKeyStoreMaker make) {
    engineRegistry().addFileKeyStore(storeKind, std::move(make));
}

void completeEngineRegistration() {
    engineRegistry().markComplete();
}

const DigestEngineMaker* findDigestEngineMaker(std::string_view cryptoType) {
    return engineRegistry().findDigestEngine(cryptoType);
}

const VerifySignEngineMaker* findVerifySignEngineMaker(std::string_view cryptoType) {
    return engineRegistry().findVerifySignEngine(cryptoType);
}

const FileKeyStoreMaker* findFileKeyStoreMaker(int32_t storeKind) {
    return engineRegistry().findFileKeyStore(storeKind);
}
