#include "signer/keystore/engine_registry.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Makers by the types they serve; registered at start-up, read by every
// factory call from any thread.
template <typename Maker>
class MakersByType {
public:
    void add(CryptoTypeMatch serves, Maker make) {
        const std::lock_guard lock(mutex_);
        entries_.emplace_back(std::move(serves), std::move(make));
    }

    Maker find(std::string_view cryptoType) const {
        const std::lock_guard lock(mutex_);
        for (const auto& [serves, make] : entries_) {
            if (serves(cryptoType)) {
                return make;
            }
        }
        return {};
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<CryptoTypeMatch, Maker>> entries_;
};

MakersByType<DigestEngineMaker>& digestMakers() {
    static MakersByType<DigestEngineMaker> makers;
    return makers;
}

MakersByType<VerifySignEngineMaker>& verifyMakers() {
    static MakersByType<VerifySignEngineMaker> makers;
    return makers;
}

struct FileStoreMakers {
    std::mutex mutex;
    std::map<int32_t, FileKeyStoreMaker> byKind;
};

FileStoreMakers& fileStoreMakers() {
    static FileStoreMakers makers;
    return makers;
}

}  // namespace

void registerDigestEngine(CryptoTypeMatch serves, DigestEngineMaker make) {
    digestMakers().add(std::move(serves), std::move(make));
}

void registerVerifySignEngine(CryptoTypeMatch serves, VerifySignEngineMaker make) {
    verifyMakers().add(std::move(serves), std::move(make));
}

void registerFileKeyStore(int32_t storeKind, FileKeyStoreMaker make) {
    auto& makers = fileStoreMakers();
    const std::lock_guard lock(makers.mutex);
    makers.byKind[storeKind] = std::move(make);
}

DigestEngineMaker findDigestEngineMaker(std::string_view cryptoType) {
    return digestMakers().find(cryptoType);
}

VerifySignEngineMaker findVerifySignEngineMaker(std::string_view cryptoType) {
    return verifyMakers().find(cryptoType);
}

FileKeyStoreMaker findFileKeyStoreMaker(int32_t storeKind) {
    auto& makers = fileStoreMakers();
    const std::lock_guard lock(makers.mutex);
    const auto found = makers.byKind.find(storeKind);
    return found == makers.byKind.end() ? FileKeyStoreMaker() : found->second;
}
