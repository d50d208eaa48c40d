#pragma once

// The Crypto-COM engine: the file-crypto engine over the Crypto-COM library.
// It keeps the library's PSE and one selected private key for the whole
// process; every operation runs under fileCryptoMutex(), so callers that
// load a PSE or key and then use it hold that lock across the sequence.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "signer/csp/ccom_library.h"
#include "signer/keystore/crypto_com_engine.h"

class CryptoCom;

// One message hashed by the library; each object has its own library
// digest, so hashes on different threads do not meet.
class CcomDigest {
public:
    // UnsupportedAlgorithm outside the library's digests; for GOST R
    // 34.11-94 the parameter set must be the CryptoPro or the test set
    // (Gost3410ECParamsUnsupported).
    CcomDigest(const CryptoCom& engine, const Algorithm& algorithm, std::string_view paramsOid);
    ~CcomDigest();
    CcomDigest(const CcomDigest&) = delete;
    CcomDigest& operator=(const CcomDigest&) = delete;

    void update(const Bytes& data);
    // The digest as CMS carries it, or reversed; the object is then used up.
    Bytes final(bool reverse);

private:
    const CryptoCom& engine_;
    CCOM_DIGEST* digest_ = nullptr;
};

class CryptoCom : public CryptoComFileCrypto {
public:
    // The process-wide engine over the library found beside the signing
    // library or in the system's library folders; built on first use, and
    // tried again after a failed construction.
    static std::shared_ptr<CryptoCom> instance();
    // Whether instance() finds a library file to load (isCryptoComAvailable).
    static bool isLibraryFound();

    // An engine over the library found in the given folders.
    explicit CryptoCom(const std::vector<std::string>& folders);
    ~CryptoCom() override;
    CryptoCom(const CryptoCom&) = delete;
    CryptoCom& operator=(const CryptoCom&) = delete;

    Bytes createNewKey(std::string_view name, const Algorithm& signAlgorithm,
                       std::string_view paramsOid, std::u16string_view password) override;
    bool isKeySet(std::string_view name) override;
    void setKey(std::string_view name, const PrivateKeyInfo& key,
                std::u16string_view password) override;
    // The library's password-protected encoding of a key.
    void setKey(std::string_view name, const Bytes& encoded, std::u16string_view password);
    void forgetKey(std::string_view name) override;
    void changeAlias(std::string_view newName) override;
    Bytes getPublicKey() override;
    Bytes sign(const Bytes& digest) override;
    bool verifySign(const Bytes& digest, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, std::string_view paramsOid) override;

    std::string cryptoType() override;
    std::string storeCryptoType() override;
    bool isInitializationInProcess() override;
    ccom::KeyContainer getKeyContainer() override;
    void initKeyContainer(const ccom::KeyContainer& container) override;
    ccom::KeyContainer generateNewKeyContainer(
        const std::shared_ptr<RandomInputSource>& source) override;
    Bytes changeKeyPassword(std::u16string_view newPassword) override;

    // One digest at a time: init, updates, final (reversed when reverse).
    void digestInit(const Algorithm& algorithm, std::string_view paramsOid);
    void digestUpdate(const Bytes& data);
    Bytes digestFinal(bool reverse);

    // The first line of the library's version text.
    std::string version();

private:
    friend class CcomDigest;

    [[noreturn]] void handleError() const;
    void check(int result) const;
    void checkAlgorithm(const Algorithm& algorithm) const;
    void selectKey(std::string_view name, CCOM_PRIVATE_KEY* key);
    // A private key read from its encoding in the engine's PSE by read;
    // InvalidPassword when read answers 0.
    CCOM_PRIVATE_KEY* readPrivateKey(const Bytes& encoded,
                                     const std::function<int(CCOM_PRIVATE_KEY*)>& read);
    void setPassword(CCOM_PRIVATE_KEY* key, std::u16string_view password);
    Bytes encodedKey(int flag);
    void freePse();
    void freeKey();

    std::vector<std::string> folders_;
    ccom::Library library_;
    const ccom::Functions& f_;
    CCOM_PSE* pse_ = nullptr;
    std::string keyName_;
    CCOM_PRIVATE_KEY* key_ = nullptr;
    std::unique_ptr<CcomDigest> digest_;
    std::atomic<bool> initializing_{false};
};

namespace detail {

// The process-wide engine CryptoCom::instance() hands out; null until the
// first use builds it.
struct CryptoComEngineSlot {
    std::mutex mutex;
    std::shared_ptr<CryptoCom> engine;
};
CryptoComEngineSlot& cryptoComEngineSlot();

}  // namespace detail

// The library's algorithm id and curve code of an algorithm and parameter
// set; UnsupportedAlgorithm, Gost3410ECParamsUnsupported.
unsigned ccomAlgorithmId(const Algorithm& algorithm);
int ccomCurveCode(std::string_view paramsOid);
// The library's parameter-set codes and their OIDs, as key records on
// devices carry them.
const std::map<uint8_t, std::string>& ccomParamSetCodes();
