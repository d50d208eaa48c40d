#include "signer/keystore/file_key_use.h"

#include "common/text_utils.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/gost_params.h"
#include "signer/keystore/crypto_com_engine.h"
#include "signer/keystore/digest_std.h"
#include "signer/keystore/file_crypto_factory.h"
#include "signer/keystore/file_key_record.h"
#include "signer/keystore/masked_secret_cache.h"

namespace {

// The software engine takes the digest as a big-endian number.
constexpr bool kReversedDigest = true;

// A wide password that wipes itself.
class PasswordCopy {
public:
    explicit PasswordCopy(std::u16string text) : text_(std::move(text)) {}
    PasswordCopy(const PasswordCopy&) = delete;
    PasswordCopy& operator=(const PasswordCopy&) = delete;
    ~PasswordCopy() { wipeWideString(text_); }
    const std::u16string& text() const { return text_; }

private:
    std::u16string text_;
};

// The certificate's GOST public key (certificate byte order); empty when
// the key has no certificate or its key is no GOST key that can be read.
Bytes certificateGostKey(const KeyRecord& key) {
    const X509 certificate = key.certificate();
    if (certificate.empty()) {
        return {};
    }
    try {
        const PublicKey publicKey = certificate.publicKey(0);
        return publicKey.isGost() ? publicKey.gostKey() : Bytes{};
    } catch (const std::exception&) {
        return {};
    }
}

// InvalidPassword when the key has a GOST certificate whose public key is
// not that of the key the engine holds; whether there was one to check.
bool requireHeldKeyMatchesCertificate(const KeyRecord& key, AbstractFileCrypto& engine) {
    const Bytes expected = certificateGostKey(key);
    if (expected.empty()) {
        return false;
    }
    // The engines give the coordinates in store order.
    if (PublicKey(engine.getPublicKey()).reverseGostKey() != PublicKey(expected)) {
        throw icrypto::InvalidPassword();
    }
    return true;
}

// The same check; on failure nothing of the key stays behind that the next
// operation could use. Whether there was a certificate to check against.
bool dropKeyUnlessItMatchesCertificate(KeyStore& store, const KeyStore::Key& key,
                                       AbstractFileCrypto& engine,
                                       const std::string& engineKeyName) {
    try {
        return requireHeldKeyMatchesCertificate(*key, engine);
    } catch (...) {
        engine.forgetKey(engineKeyName);
        store.forgetKeyPassword(key->alias());
        throw;
    }
}

// Where the key's check against its certificate may be remembered: a raw
// key, which another password unwraps to other bytes, with a certificate to
// be checked against. A library-form key is the same bytes whatever the
// password, so only its engine can tell.
bool markable(const PrivateKeyInfo& info, const Bytes& certificate) {
    return info.raw && !info.keyBytes.empty() && !certificate.empty();
}

// The key just unwrapped is the one this store found to be its
// certificate's: checking it again would only repeat a scalar
// multiplication.
bool wasCertified(KeyStore& store, const KeyStore::Key& key, const PrivateKeyInfo& info,
                  const Bytes& certificate) {
    return markable(info, certificate) &&
           store.certifiedKeys().holds(utils::trim(key->alias()), info.keyBytes, info.paramsOid,
                                       certificate);
}

// After a check against the certificate (its DER) that passed.
void rememberCertified(KeyStore& store, const KeyStore::Key& key, const PrivateKeyInfo& info,
                       const Bytes& certificate) {
    if (markable(info, certificate)) {
        store.certifiedKeys().remember(utils::trim(key->alias()), info.keyBytes, info.paramsOid,
                                       certificate);
    }
}

}  // namespace

std::shared_ptr<AbstractFileCrypto> prepareFileKey(KeyStore& store, const KeyStore::Key& key,
                                                   const std::string& engineKeyName) {
    std::lock_guard lock(fileCryptoMutex());
    const PasswordCopy password(store.getKeyPassword(key->alias()));
    auto engine = getFileCrypto(key->cryptoType());
    if (!engine->isKeySet(engineKeyName)) {
        const PrivateKeyInfo info = getPrivateKey(key, password.text());
        if (const auto cryptoCom = std::dynamic_pointer_cast<CryptoComFileCrypto>(engine)) {
            const auto record = toFileKeyRecord(key);
            cryptoCom->initKeyContainer(record->keyContainer());
            record->setKeyContainer(cryptoCom->getKeyContainer());
        }
        engine->setKey(engineKeyName, info, password.text());
        const Bytes certificate = key->certificate().der();
        if (!wasCertified(store, key, info, certificate) &&
            dropKeyUnlessItMatchesCertificate(store, key, *engine, engineKeyName)) {
            rememberCertified(store, key, info, certificate);
        }
    }
    return engine;
}

void setFileKeyPassword(KeyStore& store, const KeyStore::Key& key, const std::u16string& password,
                        const std::string& engineKeyName,
                        const std::function<void(AbstractFileCrypto&)>& prepareEngine) {
    std::lock_guard lock(fileCryptoMutex());
    const PrivateKeyInfo info = getPrivateKey(key, password);
    store.forgetKeyPassword(key->alias());
    const auto engine = getFileCrypto(key->cryptoType());
    prepareEngine(*engine);
    bool checked = false;
    try {
        engine->setKey(engineKeyName, info, password);
        engine->getPublicKey();
        checked = requireHeldKeyMatchesCertificate(*key, *engine);
    } catch (...) {
        // Do not leave a key that failed its check where the next
        // operation under this name would find it.
        engine->forgetKey(engineKeyName);
        throw;
    }
    store.cacheKeyPassword(key->alias(), password);
    if (checked) {
        rememberCertified(store, key, info, key->certificate().der());
    }
}

void requireFileKeyMatchesCertificate(KeyStore& store, const KeyStore::Key& key,
                                      const std::string& engineKeyName) {
    std::lock_guard lock(fileCryptoMutex());
    const auto engine = prepareFileKey(store, key, engineKeyName);
    dropKeyUnlessItMatchesCertificate(store, key, *engine, engineKeyName);
}

std::vector<Bytes> signWithFileKey(KeyStore& store, const KeyStore::Key& key,
                                   const std::vector<Bytes>& items, bool isUMarv,
                                   const std::string& engineKeyName) {
    prepareFileKey(store, key, engineKeyName);
    std::vector<Bytes> digests;
    digests.reserve(items.size());
    for (const Bytes& item : items) {
        digests.push_back(store.digest(item, key->digestAlgorithm(), kReversedDigest,
                                       gost3411ParamsOid(isUMarv)));
    }
    std::lock_guard lock(fileCryptoMutex());
    const auto engine = prepareFileKey(store, key, engineKeyName);
    std::vector<Bytes> signatures;
    signatures.reserve(digests.size());
    for (const Bytes& digest : digests) {
        signatures.push_back(engine->sign(digest));
    }
    return signatures;
}

PublicKey fileKeyPublicKey(KeyStore& store, const KeyStore::Key& key,
                           const std::string& engineKeyName) {
    std::lock_guard lock(fileCryptoMutex());
    return PublicKey(prepareFileKey(store, key, engineKeyName)->getPublicKey());
}

bool verifyWithCryptoCom(KeyStore& store, const Bytes& data, const Bytes& signature,
                         const Bytes& publicKey, const Algorithm& signAlgorithm,
                         const std::string& paramsOid, bool isUMarv) {
    const Bytes digest = store.digest(data, findDigestAlgorithmBySignAlgorithm(signAlgorithm),
                                      kReversedDigest, gost3411ParamsOid(isUMarv));
    return cryptoComEngine()->verifySign(digest, signature, publicKey, signAlgorithm, paramsOid);
}

void forgetFileKey(KeyStore& store, const KeyStore::Key& key, const std::string& engineKeyName) {
    store.KeyStore::forgetKey(key);
    try {
        std::lock_guard lock(fileCryptoMutex());
        getFileCrypto(key->cryptoType())->forgetKey(engineKeyName);
    } catch (const std::exception&) {
        // An engine that cannot be reached holds no key of ours.
    }
}

std::shared_ptr<DigestEngine> fileStoreDigestEngine() {
    if (!isCryptoComAvailable()) {
        return std::make_shared<DigestStd>();
    }
    try {
        return getDigestEngine("ccom");
    } catch (const CryptoComLoadError&) {
        return std::make_shared<DigestStd>();
    }
}
