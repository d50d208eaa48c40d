#include "signer/keystore/engine_registry.h"

#include <utility>

#include "signer/keystore/startup_registrations.h"

namespace {

// Room for what the families register, with some to spare.
constexpr std::size_t kMakersPerFactory = 16;

template <typename Maker>
using MakersByType = StartupRegistrations<std::pair<CryptoTypeMatch, Maker>, kMakersPerFactory>;

template <typename Maker>
const Maker* findByType(const MakersByType<Maker>& makers, std::string_view cryptoType) {
    for (const auto& [serves, make] : makers.entries()) {
        if (serves(cryptoType)) {
            return &make;
        }
    }
    return nullptr;
}

MakersByType<DigestEngineMaker>& digestMakers() {
    static MakersByType<DigestEngineMaker> makers;
    return makers;
}

MakersByType<VerifySignEngineMaker>& verifyMakers() {
    static MakersByType<VerifySignEngineMaker> makers;
    return makers;
}

StartupRegistrations<std::pair<int32_t, FileKeyStoreMaker>, kMakersPerFactory>& fileStoreMakers() {
    static StartupRegistrations<std::pair<int32_t, FileKeyStoreMaker>, kMakersPerFactory> makers;
    return makers;
}

}  // namespace

void registerDigestEngine(CryptoTypeMatch serves, DigestEngineMaker make) {
    digestMakers().add({std::move(serves), std::move(make)});
}

void registerVerifySignEngine(CryptoTypeMatch serves, VerifySignEngineMaker make) {
    verifyMakers().add({std::move(serves), std::move(make)});
}

void registerFileKeyStore(int32_t storeKind, FileKeyStoreMaker make) {
    fileStoreMakers().add({storeKind, std::move(make)});
}

const DigestEngineMaker* findDigestEngineMaker(std::string_view cryptoType) {
    return findByType(digestMakers(), cryptoType);
}

const VerifySignEngineMaker* findVerifySignEngineMaker(std::string_view cryptoType) {
    return findByType(verifyMakers(), cryptoType);
}

const FileKeyStoreMaker* findFileKeyStoreMaker(int32_t storeKind) {
    // A kind registered again is served by its latest maker.
    const auto makers = fileStoreMakers().entries();
    for (auto entry = makers.rbegin(); entry != makers.rend(); ++entry) {
        if (entry->first == storeKind) {
            return &entry->second;
        }
    }
    return nullptr;
}
