#include "signer/provider/sign_by_certificate.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "common/algorithm_entries.h"
#include "signer/provider/crypto_provider.h"
#include "signer/records/provider_errors.h"

namespace {

// Certificate DER → the store that holds it. Shared by every session; a
// lookup and a rebuild never overlap (a lookup rebuilds under its own lock).
std::recursive_mutex cacheMutex;
std::map<Bytes, KeyStoreInfo>& certificateCache() {
    static std::map<Bytes, KeyStoreInfo> cache;
    return cache;
}

// The CryptoAPI kinds, in the order their containers are visited; a
// certificate held twice is found in the last one.
constexpr std::array<int32_t, 4> kCspKinds{keystore_kind::kCryptoPro, keystore_kind::kSignalCom,
                                           keystore_kind::kVipNet, keystore_kind::kSystemCsp};

constexpr int32_t kUserCertificates = 1;

std::atomic<size_t> rebuildCount{0};

}  // namespace

size_t certificateCacheRebuilds() {
    return rebuildCount;
}

void rebuildCertificateCache() {
    std::lock_guard<std::recursive_mutex> lock(cacheMutex);
    auto& cache = certificateCache();
    ++rebuildCount;
    const std::shared_ptr<ICryptoProvider> provider = createCryptoProvider();
    cache.clear();
    for (const int32_t kind : kCspKinds) {
        std::vector<std::string> ids;
        try {
            ids = provider->keyStoreList(kind);
        } catch (const std::exception&) {
            continue;
        }
        for (const std::string& id : ids) {
            try {
                provider->selectKeyStore(kind, id, false);
                for (const X509& certificate : provider->certificateList(kUserCertificates)) {
                    cache[certificate.der()] = provider->getKeyStoreInfo();
                }
            } catch (const std::exception&) {
                // An unreadable container is passed over.
            }
        }
    }
}

KeyStoreInfo findKeyStoreByCertificate(const Bytes& certificate) {
    std::lock_guard<std::recursive_mutex> lock(cacheMutex);
    auto& cache = certificateCache();
    auto found = cache.find(certificate);
    if (found == cache.end()) {
        rebuildCertificateCache();
        found = cache.find(certificate);
        if (found == cache.end()) {
            throw CertificateNotFound();
        }
    }
    return found->second;
}

std::vector<DataForSign> makeDefaultSignItems(const std::vector<DataForSign>& items) {
    std::vector<DataForSign> defaults;
    defaults.reserve(items.size());
    for (const DataForSign& item : items) {
        DataForSign made;
        made.data = item.data;
        made.attached = false;
        made.computeDigest = true;
        made.addUserCertificate = true;
        made.signedAttributes.addSigningTime = true;
        made.signedAttributes.addSigningCertificateV2 = true;
        made.signedAttributes.addContentIdentifier = false;
        // A GOST key digests with the hash its algorithm names and reads no
        // RSA hash; an RSA key takes the request's (DataForSign::rsaHash).
        made.rsaHashAlgorithm = item.rsaHashAlgorithm;
        defaults.push_back(std::move(made));
    }
    return defaults;
}

std::vector<Bytes> cmsSignByCertificate(const Bytes& certificate,
                                        const std::vector<DataForSign>& items) {
    const std::shared_ptr<ICryptoProvider> provider = createCryptoProvider();
    const KeyStoreInfo store = findKeyStoreByCertificate(certificate);
    provider->selectKeyStore(store.type, store.id, false);
    return provider->cmsSign(makeDefaultSignItems(items), false);
}
