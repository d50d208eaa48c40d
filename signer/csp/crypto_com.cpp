/*
 * Drives the Crypto-COM library for file keys: one shared engine holds a PSE, one selected private
 * key with its name and one running digest. A PSE comes first, from initKeyContainer or
 * generateNewKeyContainer, since keys are made and read against it; then createNewKey or setKey
 * selects the key that sign and getPublicKey use. The operations on this state run under
 * fileCryptoMutex, and some call one another while holding it, so the mutex must be recursive.
 * Failed library calls become exceptions through check and handleError. verifySign works on its
 * own handles and leaves the selected key alone.
 */
#include "signer/csp/crypto_com.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "common/algorithm_entries.h"
#include "common/code_pages.h"
#include "common/dynamic_library.h"
#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "common/text_format.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"
#include "signer/keystore/random_input_source.h"
#include "signer/records/provider_errors.h"

namespace {

constexpr const char* kCcom35 = "ccom35";
constexpr const char* kCcom341 = "ccom341";
constexpr size_t kPartBuffer = 262;
constexpr size_t kKeyBuffer = 1024;
// One leading byte and the two 64-byte coordinates of a 512-bit key: 1 + 128.
constexpr size_t kPublicKeyBuffer = 129;
constexpr size_t kSignatureBuffer = 128;
constexpr size_t kDigestBuffer = 64;

// Pairs the library's curve numbers with parameter set OIDs. ccomCurveCode looks a number up by
// its OID, so an OID listed twice would make the answer ambiguous.
const std::map<uint8_t, std::string>& curveCodes() {
    static const std::map<uint8_t, std::string> codes{
        {11, std::string(oid::kSecp256r1)},
        {12, std::string(oid::kGost3410_2001CryptoProAParamSet)},
        {13, std::string(oid::kGost3410_2001CryptoProBParamSet)},
        {14, std::string(oid::kGost3410_2001CryptoProCParamSet)},
        {15, std::string(oid::kGost3410_2001CryptoProXchAParamSet)},
        {16, std::string(oid::kGost3410_2001CryptoProXchBParamSet)},
        {42, std::string(oid::kGost3410_12_512ParamSetA)},
        {43, std::string(oid::kGost3410_12_512ParamSetB)},
        {44, std::string(oid::kGost3410_12_512ParamSetC)},
        {51, std::string(oid::kGost3410_12_256ParamSetA)},
        {52, std::string(oid::kGost3410_12_256ParamSetB)},
        {53, std::string(oid::kGost3410_12_256ParamSetC)},
        {54, std::string(oid::kGost3410_12_256ParamSetD)}};
    return codes;
}

void requireName(std::string_view name) {
    if (name.empty()) {
        throw EmptyKeyAlias();
    }
}

// The library asks the caller's source for each character.
int askSource(void* context, int request, int number, int third, int fourth) {
    // context is the source.get() that generateNewKeyContainer registers. It became void* as a
    // RandomInputSource pointer and must come back as exactly that type; registering a pointer to
    // another class would break the cast.
    return static_cast<RandomInputSource*>(context)->requestCharacter(request, number, third,
                                                                      fourth);
}

// The release that gathers its own entropy would show its entropy window
// during generation and the engine brings it to the front. Ours shows none,
// so the search never succeeds; the thread ends with the generation all
// the same.
class EntropyWindowRaiser {
public:
    EntropyWindowRaiser() : thread_([this] { run(); }) {}
    // The thread sees the flag after its current sleep, so the join can take about 100 ms. A
    // std::thread destroyed without the join would end the process.
    ~EntropyWindowRaiser() {
        stop_ = true;
        thread_.join();
    }
    EntropyWindowRaiser(const EntropyWindowRaiser&) = delete;
    EntropyWindowRaiser& operator=(const EntropyWindowRaiser&) = delete;

private:
    static bool raiseWindowIfShown() { return false; }

    void run() {
        while (!stop_ && !raiseWindowIfShown()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Declared before thread_: members are made in this order, and the thread reads the flag as
    // soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Frees a library object when the scope ends, unless it was released.
template <typename T>
class LibraryObject {
public:
    LibraryObject(T* handle, void (*free)(T*)) : handle_(handle), free_(free) {}
    ~LibraryObject() {
        if (handle_ != nullptr) {
            free_(handle_);
        }
    }
    LibraryObject(const LibraryObject&) = delete;
    LibraryObject& operator=(const LibraryObject&) = delete;

    T* get() const { return handle_; }
    T* release() { return std::exchange(handle_, nullptr); }

private:
    T* handle_;
    void (*free_)(T*);
};

}  // namespace

unsigned ccomAlgorithmId(const Algorithm& algorithm) {
    if (isGost2001Algorithm(algorithm)) {
        return CCOM_ALG_GOST3410_2001;
    }
    if (isGost2012_256Algorithm(algorithm)) {
        return CCOM_ALG_GOST3410_2012_256;
    }
    if (isGost2012_512Algorithm(algorithm)) {
        return CCOM_ALG_GOST3410_2012_512;
    }
    throw UnsupportedAlgorithm(algorithm.name());
}

int ccomCurveCode(std::string_view paramsOid) {
    return findGost3410ParamsCode(paramsOid, curveCodes());
}

const std::map<uint8_t, std::string>& ccomParamSetCodes() {
    return curveCodes();
}

namespace detail {

CryptoComEngineSlot& cryptoComEngineSlot() {
    static CryptoComEngineSlot slot;
    return slot;
}

}  // namespace detail

// The lock is held while the library is searched, hashed and loaded, so threads arriving together
// wait and share one engine. If the constructor throws, the slot stays empty and the next call
// tries again.
std::shared_ptr<CryptoCom> CryptoCom::instance() {
    auto& slot = detail::cryptoComEngineSlot();
    std::lock_guard lock(slot.mutex);
    if (!slot.engine) {
        slot.engine = std::make_shared<CryptoCom>(ccom::librarySearchFolders());
    }
    return slot.engine;
}

bool CryptoCom::isLibraryFound() {
    // Asked on every digest of a file key, and a search is a stat per folder:
    // more than the hash of a small document costs. A library installed or
    // removed while the host runs is noticed within the interval.
    constexpr auto kRecheckInterval = std::chrono::seconds(1);
    static std::mutex mutex;
    static std::optional<std::chrono::steady_clock::time_point> checkedAt;
    static bool available = false;
    std::lock_guard lock(mutex);
    // An answer from 0.4 s ago is returned as it is; one exactly 1 s old is renewed. steady_clock
    // keeps a change of the system time from stretching or cutting the interval.
    const auto now = std::chrono::steady_clock::now();
    if (!checkedAt || now - *checkedAt >= kRecheckInterval) {
        available =
            ccom::findLibraryFile(DynamicLibrary::fileName("ccom"), ccom::librarySearchFolders())
                .has_value();
        checkedAt = now;
    }
    return available;
}

// library_ has to be ready before f_ takes its functions, so the members' declaration order
// matters. If CCOM_Init fails, the destructor does not run and CCOM_Close is not called, but
// library_ still unloads the file.
CryptoCom::CryptoCom(const std::vector<std::string>& folders)
    : folders_(folders), library_(folders), f_(library_.functions()) {
    TraceScope trace("CryptoCom::CryptoCom");
    check(f_.CCOM_Init());
}

// Everything made by the library goes before CCOM_Close. digest_ is reset by hand because, as a
// member, it would otherwise be destroyed after this body and call CCOM_DigestFree on a closed
// library.
CryptoCom::~CryptoCom() {
    freePse();
    freeKey();
    digest_.reset();
    f_.CCOM_Close();
}

void CryptoCom::freePse() {
    if (pse_ != nullptr) {
        f_.CCOM_PSEFree(pse_);
        pse_ = nullptr;
    }
}

void CryptoCom::freeKey() {
    if (key_ != nullptr) {
        f_.CCOM_PrivateKeyFree(key_);
        key_ = nullptr;
    }
    keyName_.clear();
}

// Reads the library's last error and throws on every path. Callers rely on this: after a null test
// they go on to use the handle without a return. A code without a case of its own keeps its number
// and gets the general message.
void CryptoCom::handleError() const {
    const int code = f_.CCOM_GetLastError();
    switch (code) {
        case 1:
            throw CryptoComError(code, "Ошибка при задании параметров");
        case 3:
            InvalidPassword::raise(16);
        case 4:
            throw CryptoComError(code, "Генератор случайных чисел не инициализирован");
        case 6:
            throw CryptoComError(code, "Ошибка генератора случайных чисел");
        case 7:
            throw CryptoComError(code, "Цифровая подпись не подтверждена");
        case 9:
            throw UnknownAlgorithm();
        case 11:
            throw std::bad_alloc();
        case 13:
            throw CryptoComError(code, "Неизвестный идентификатор параметров");
        case 14:
            throw CryptoComError(code, "Ошибка при генерации ключа");
        case 15:
            throw CryptoComError(code, "Ошибка при проверки подписи");
        case 16:
            throw CryptoComError(code, "Ошибка при формировании подписи");
        case 22:
            throw CryptoComError(code, "Операция прервана");
        default:
            throw CryptoComError(code, providerMessages.textString("CP-000001"));
    }
}

// For the calls that answer zero on failure; another value counts as success. CCOM_VerifyDigest is
// judged apart, as it succeeds with exactly 1.
void CryptoCom::check(int result) const {
    if (result == 0) {
        handleError();
    }
}

std::string CryptoCom::cryptoType() {
    return library_.release();
}

std::string CryptoCom::storeCryptoType() {
    return library_.release() == "ccom33_40_41" ? std::string("ccom33") : library_.release();
}

// Keeps the first line of the library's text. Without a line end find gives npos and the whole
// text stays; a null answer becomes an empty string.
std::string CryptoCom::version() {
    const char* text = f_.CCOM_GetVersion();
    const std::string all = text != nullptr ? text : "";
    return all.substr(0, all.find('\n'));
}

bool CryptoCom::isInitializationInProcess() {
    return initializing_;
}

// These two releases refuse the 2001 family here. Other algorithms pass, even unknown ones, which
// ccomAlgorithmId then rejects.
void CryptoCom::checkAlgorithm(const Algorithm& algorithm) const {
    const std::string type = library_.release();
    if ((type == kCcom341 || type == kCcom35) && isGost2001Algorithm(algorithm)) {
        throw UnsupportedAlgorithm(algorithm.name());
    }
}

// Takes ownership of key and frees the one selected before. The caller holds the mutex. name must
// not be a view of keyName_, because freeKey clears that string before the new name is copied.
void CryptoCom::selectKey(std::string_view name, CCOM_PRIVATE_KEY* key) {
    freeKey();
    key_ = key;
    keyName_ = name;
}

// Hands the password over in CP1251, one byte per character. The copy is wiped before check, since
// check may throw and would leave the plain text in memory.
void CryptoCom::setPassword(CCOM_PRIVATE_KEY* key, std::u16string_view password) {
    std::string bytes = utils::utf16ToCp1251(password);
    const int result =
        f_.CCOM_PrivateKeySetPassword(key, bytes.data(), static_cast<unsigned>(bytes.size()));
    utils::wipe(bytes);
    check(result);
}

// The caller holds the mutex and has made sure that key_ is set. length goes in as the buffer size
// and comes back as the bytes used. After a failure the buffer may hold key material, so it is
// wiped before the throw.
Bytes CryptoCom::encodedKey(int flag) {
    Bytes buffer(kKeyBuffer);
    auto length = static_cast<unsigned>(buffer.size());
    if (f_.CCOM_PrivateKeyGetEncoded(key_, buffer.data(), &length, flag) == 0) {
        utils::wipe(buffer);
        handleError();
    }
    buffer.resize(length);
    return buffer;
}

// Arguments are checked before the lock is taken. The password is set before selectKey, so a
// failure up to there leaves the earlier key selected. The result is the encoded key for the
// caller to store: raw for an empty password, else protected by the password.
Bytes CryptoCom::createNewKey(std::string_view name, const Algorithm& signAlgorithm,
                              std::string_view paramsOid, std::u16string_view password) {
    TraceScope trace("CryptoCom::createNewKey");
    requireName(name);
    checkAlgorithm(signAlgorithm);
    const unsigned algorithm = ccomAlgorithmId(signAlgorithm);
    const int curve = ccomCurveCode(paramsOid);
    std::lock_guard lock(fileCryptoMutex());
    if (pse_ == nullptr) {
        throw ccom::ctx::PseNotInitialized();
    }
    CCOM_PRIVATE_KEY* key = nullptr;
    {
        CCOM_KEYPAIR* created = f_.CCOM_KeyPairNew();
        if (created == nullptr) {
            handleError();
        }
        // The pair is freed at the end of this block, also when a step throws; the private key
        // taken from it is used further on and gets its own owner.
        const LibraryObject<CCOM_KEYPAIR> pairOwner(created, f_.CCOM_KeyPairFree);
        check(f_.CCOM_KeyPairSetPSE(created, pse_));
        check(f_.CCOM_KeyPairGenerate(created, algorithm, curve));
        key = f_.CCOM_KeyPairGetPrivateKey(created);
        if (key == nullptr) {
            handleError();
        }
    }
    LibraryObject<CCOM_PRIVATE_KEY> keyOwner(key, f_.CCOM_PrivateKeyFree);
    if (!password.empty()) {
        setPassword(key, password);
    }
    selectKey(name, keyOwner.release());
    return encodedKey(password.empty() ? CCOM_ENCODE_RAW : CCOM_ENCODE_PASSWORD);
}

bool CryptoCom::isKeySet(std::string_view name) {
    requireName(name);
    std::lock_guard lock(fileCryptoMutex());
    return key_ != nullptr && keyName_ == name;
}

// A raw key ignores the password and needs the algorithm and curve from info to be read. Other
// keys go to the overload below, before the lock is taken.
void CryptoCom::setKey(std::string_view name, const PrivateKeyInfo& info,
                       std::u16string_view password) {
    TraceScope trace("CryptoCom::setKey");
    if (!info.raw) {
        setKey(name, info.keyBytes, password);
        return;
    }
    requireName(name);
    if (info.keyBytes.empty()) {
        throw KeyNotSelected();
    }
    checkAlgorithm(info.signAlgorithm);
    const unsigned algorithm = ccomAlgorithmId(info.signAlgorithm);
    const int curve = ccomCurveCode(info.paramsOid);
    std::lock_guard lock(fileCryptoMutex());
    // readPrivateKey runs first, as an argument; if it throws, selectKey is not entered and the
    // former key stays selected.
    selectKey(name, readPrivateKey(info.keyBytes, [&](CCOM_PRIVATE_KEY* key) {
                  return f_.CCOM_PrivateKeyReadRaw(key, algorithm, curve);
              }));
}

void CryptoCom::setKey(std::string_view name, const Bytes& encoded, std::u16string_view password) {
    requireName(name);
    if (encoded.empty()) {
        throw KeyNotSelected();
    }
    std::lock_guard lock(fileCryptoMutex());
    selectKey(name, readPrivateKey(encoded, [&](CCOM_PRIVATE_KEY* key) {
                  setPassword(key, password);
                  return f_.CCOM_PrivateKeyRead(key);
              }));
}

// The shared steps of both setKey overloads: a new handle is bound to the PSE, given the bytes and
// decoded by read. A zero from read is reported as InvalidPassword whatever the library's own code
// is. The returned handle belongs to the caller; on a throw it is freed here.
CCOM_PRIVATE_KEY* CryptoCom::readPrivateKey(const Bytes& encoded,
                                            const std::function<int(CCOM_PRIVATE_KEY*)>& read) {
    CCOM_PRIVATE_KEY* key = f_.CCOM_PrivateKeyNew();
    if (key == nullptr) {
        handleError();
    }
    LibraryObject<CCOM_PRIVATE_KEY> keyOwner(key, f_.CCOM_PrivateKeyFree);
    if (pse_ == nullptr) {
        throw ccom::ctx::PseNotInitialized();
    }
    check(f_.CCOM_PrivateKeySetPSE(key, pse_));
    check(f_.CCOM_PrivateKeySetEncoded(key, encoded.data(), static_cast<unsigned>(encoded.size())));
    if (read(key) == 0) {
        InvalidPassword::raise(16);
    }
    return keyOwner.release();
}

// Another name leaves the selected key in place; an empty one throws EmptyKeyAlias from isKeySet.
// Testing and freeing under one lock keeps another thread from selecting a new key in between.
void CryptoCom::forgetKey(std::string_view name) {
    std::lock_guard lock(fileCryptoMutex());
    if (isKeySet(name)) {
        freeKey();
    }
}

void CryptoCom::changeAlias(std::string_view newName) {
    requireName(newName);
    std::lock_guard lock(fileCryptoMutex());
    if (key_ == nullptr) {
        throw KeyNotSelected();
    }
    keyName_ = newName;
}

// The selected key takes the new password at once, but nothing is stored here: the caller has to
// save the returned bytes for the change to last.
Bytes CryptoCom::changeKeyPassword(std::u16string_view newPassword) {
    std::lock_guard lock(fileCryptoMutex());
    if (key_ == nullptr) {
        throw KeyNotSelected();
    }
    setPassword(key_, newPassword);
    return encodedKey(CCOM_ENCODE_PASSWORD);
}

// The library writes a format byte before the coordinates: a 256-bit key gives length 65, of which
// 64 bytes are returned, and a 512-bit key 129 and 128. verifySign takes the key in this short
// form and puts 0x04 in front again.
Bytes CryptoCom::getPublicKey() {
    TraceScope trace("CryptoCom::getPublicKey");
    std::lock_guard lock(fileCryptoMutex());
    if (key_ == nullptr) {
        throw KeyNotSelected();
    }
    CCOM_PUBLIC_KEY* publicKey = f_.CCOM_PrivateKeyGetPublicKey(key_);
    if (publicKey == nullptr) {
        handleError();
    }
    Bytes buffer(kPublicKeyBuffer);
    auto length = static_cast<unsigned>(buffer.size());
    const int result =
        f_.CCOM_PublicKeyGetEncoded(publicKey, buffer.data(), &length, CCOM_PUBLIC_UNCOMPRESSED);
    f_.CCOM_PublicKeyFree(publicKey);
    check(result);
    // With length 0 the range below would start after its end, hence the early return.
    if (length == 0) {
        return {};
    }
    return Bytes(buffer.begin() + 1, buffer.begin() + length);
}

// Signs the digest as given and hashes nothing itself. The signer is freed before check can throw,
// and the buffer is cut to the length the library reports, 64 bytes for a 256-bit key.
Bytes CryptoCom::sign(const Bytes& digest) {
    TraceScope trace("CryptoCom::sign");
    std::lock_guard lock(fileCryptoMutex());
    if (key_ == nullptr) {
        throw KeyNotSelected();
    }
    CCOM_SIGN* signer = f_.CCOM_SignNew(key_);
    if (signer == nullptr) {
        handleError();
    }
    Bytes buffer(kSignatureBuffer);
    auto length = static_cast<unsigned>(buffer.size());
    const int result = f_.CCOM_SignDigest(
        signer, digest.data(), static_cast<unsigned>(digest.size()), buffer.data(), &length);
    f_.CCOM_SignFree(signer);
    check(result);
    buffer.resize(length);
    return buffer;
}

bool CryptoCom::verifySign(const Bytes& digest, const Bytes& signature, const Bytes& publicKey,
                           const Algorithm& signAlgorithm, std::string_view paramsOid) {
    TraceScope trace("CryptoCom::verifySign");
    const unsigned algorithm = ccomAlgorithmId(signAlgorithm);
    const int curve = ccomCurveCode(paramsOid);
    CCOM_PUBLIC_KEY* key = f_.CCOM_PublicKeyNew();
    if (publicKey.empty() || algorithm == 0 || curve == 0) {
        if (key != nullptr) {
            f_.CCOM_PublicKeyFree(key);
        }
        throw CryptoComError(102, "Некорректные параметры");
    }
    if (key == nullptr) {
        handleError();
    }
    const LibraryObject<CCOM_PUBLIC_KEY> keyOwner(key, f_.CCOM_PublicKeyFree);
    Bytes encoded{0x04};
    encoded.insert(encoded.end(), publicKey.begin(), publicKey.end());
    check(f_.CCOM_PublicKeySetEncoded(key, encoded.data(), static_cast<unsigned>(encoded.size())));
    check(f_.CCOM_PublicKeyReadRaw(key, algorithm, curve));
    CCOM_VERIFY* verifier = f_.CCOM_VerifyNew(key);
    if (verifier == nullptr) {
        handleError();
    }
    // Declared after keyOwner and so destroyed before it: the verifier goes before the key it was
    // made from.
    const LibraryObject<CCOM_VERIFY> verifierOwner(verifier, f_.CCOM_VerifyFree);
    if (f_.CCOM_VerifyDigest(verifier, digest.data(), static_cast<unsigned>(digest.size()),
                             signature.data(), static_cast<unsigned>(signature.size())) == 1) {
        return true;
    }
    // These two codes mean that the signature does not match and give false. Other failures throw,
    // so that a call that could not be carried out is not taken for a wrong signature.
    const int code = f_.CCOM_GetLastError();
    if (code == CCOM_ERR_SIGNATURE_INVALID || code == CCOM_ERR_VERIFICATION) {
        return false;
    }
    handleError();
}

// Keeps a reference to the engine and must not outlive it. paramsOid counts for GOST R 34.11-94
// alone; the 2012 digests ignore it.
CcomDigest::CcomDigest(const CryptoCom& engine, const Algorithm& algorithm,
                       std::string_view paramsOid)
    : engine_(engine) {
    unsigned id = 0;
    const bool gost94 = algorithm == Algorithm(algorithms::kGost3411_94);
    if (gost94) {
        id = CCOM_DIGEST_GOST3411_94;
    } else if (algorithm == Algorithm(algorithms::kGost3411_2012_256)) {
        id = CCOM_DIGEST_GOST3411_2012_256;
    } else if (algorithm == Algorithm(algorithms::kGost3411_2012_512)) {
        id = CCOM_DIGEST_GOST3411_2012_512;
    } else {
        throw UnsupportedAlgorithm(algorithm.name());
    }
    const auto& f = engine_.f_;
    digest_ = f.CCOM_DigestNew(id);
    if (digest_ == nullptr) {
        engine_.handleError();
    }
    try {
        // The test set is switched on by a control call before CCOM_DigestInit, the CryptoPro set
        // needs no call, and another OID is refused rather than hashed with the wrong parameters.
        if (gost94) {
            if (paramsOid == oid::kGost3411_94TestParamSet) {
                engine_.check(f.CCOM_DigestCtrl(digest_, 0, CCOM_DIGEST_CTRL_TEST_PARAMS, nullptr));
            } else if (paramsOid != oid::kGost3411_94CryptoProParamSet) {
                throw Gost3410ECParamsUnsupported(std::string(paramsOid));
            }
        }
        engine_.check(f.CCOM_DigestInit(digest_));
    } catch (...) {
        // A constructor that throws gets no destructor call, so the context is freed here.
        f.CCOM_DigestFree(digest_);
        throw;
    }
}

CcomDigest::~CcomDigest() {
    if (digest_ != nullptr) {
        engine_.f_.CCOM_DigestFree(digest_);
    }
}

void CcomDigest::update(const Bytes& data) {
    if (digest_ == nullptr) {
        throw DigestContextNotInitialized();
    }
    engine_.check(
        engine_.f_.CCOM_DigestUpdate(digest_, data.data(), static_cast<unsigned>(data.size())));
}

// Works once: the context is freed after the result is read, and a later update or final throws
// DigestContextNotInitialized. If CCOM_DigestFinal fails, the destructor frees the context.
// reverse turns the whole value round, 01 02 03 into 03 02 01.
Bytes CcomDigest::final(bool reverse) {
    if (digest_ == nullptr) {
        throw DigestContextNotInitialized();
    }
    Bytes buffer(kDigestBuffer);
    auto length = static_cast<unsigned>(buffer.size());
    engine_.check(engine_.f_.CCOM_DigestFinal(digest_, buffer.data(), &length));
    engine_.f_.CCOM_DigestFree(digest_);
    digest_ = nullptr;
    buffer.resize(length);
    if (reverse) {
        std::reverse(buffer.begin(), buffer.end());
    }
    return buffer;
}

void CryptoCom::digestInit(const Algorithm& algorithm, std::string_view paramsOid) {
    std::lock_guard lock(fileCryptoMutex());
    // Dropped first, so that a constructor that throws leaves no digest at all; otherwise the old
    // one would stay and take the data meant for the new.
    digest_.reset();
    digest_ = std::make_unique<CcomDigest>(*this, algorithm, paramsOid);
}

void CryptoCom::digestUpdate(const Bytes& data) {
    std::lock_guard lock(fileCryptoMutex());
    if (!digest_) {
        throw DigestContextNotInitialized();
    }
    digest_->update(data);
}

Bytes CryptoCom::digestFinal(bool reverse) {
    std::lock_guard lock(fileCryptoMutex());
    if (!digest_) {
        throw DigestContextNotInitialized();
    }
    // Moved out before final runs, so the engine has no digest afterwards even if final throws.
    // The local is declared after lock and is destroyed while the mutex is still held.
    auto digest = std::move(digest_);
    return digest->final(reverse);
}

ccom::KeyContainer CryptoCom::getKeyContainer() {
    std::lock_guard lock(fileCryptoMutex());
    if (pse_ == nullptr) {
        throw ccom::ctx::PseNotInitialized();
    }
    ccom::KeyContainer container;
    // Pairs each field of the container with the getter that fills it, so one loop gives the four
    // parts the same size, failure and wipe handling.
    const std::pair<Bytes ccom::KeyContainer::*, int (*)(CCOM_PSE*, unsigned char*, unsigned*)>
        parts[] = {{&ccom::KeyContainer::mk, f_.CCOM_PSEGetMkey},
                   {&ccom::KeyContainer::masks, f_.CCOM_PSEGetMasks},
                   {&ccom::KeyContainer::kek, f_.CCOM_PSEGetKEK},
                   {&ccom::KeyContainer::rand, f_.CCOM_PSEGetRand}};
    for (const auto& [part, get] : parts) {
        Bytes buffer(kPartBuffer, 0);
        auto length = static_cast<unsigned>(buffer.size());
        if (get(pse_, buffer.data(), &length) == 0) {
            utils::wipe(buffer);
            handleError();
        }
        buffer.resize(length);
        container.*part = std::move(buffer);
    }
    return container;
}

void CryptoCom::initKeyContainer(const ccom::KeyContainer& container) {
    TraceScope trace("CryptoCom::initKeyContainer");
    // Tested before freePse, so an empty container leaves the engine's present PSE in place.
    if (container.isEmpty()) {
        throw ccom::ctx::PseNotInitialized();
    }
    std::lock_guard lock(fileCryptoMutex());
    freePse();
    pse_ = f_.CCOM_PSENew();
    if (pse_ == nullptr) {
        handleError();
    }
    const auto set = [&](int (*setter)(CCOM_PSE*, const unsigned char*, unsigned),
                         const Bytes& part) {
        check(setter(pse_, part.data(), static_cast<unsigned>(part.size())));
    };
    set(f_.CCOM_PSESetMkey, container.mk);
    set(f_.CCOM_PSESetMasks, container.masks);
    set(f_.CCOM_PSESetKEK, container.kek);
    set(f_.CCOM_PSESetRand, container.rand);
    check(f_.CCOM_PSERead(pse_));
}

ccom::KeyContainer CryptoCom::generateNewKeyContainer(
    const std::shared_ptr<RandomInputSource>& source) {
    TraceScope trace("CryptoCom::generateNewKeyContainer");
    const bool ownEntropy = library_.release() == kCcom35;
    if (!ownEntropy && !source) {
        throw CryptoComError(103, "Функция обратного вызова для инициализации ПДСЧ не установлена");
    }
    initializing_ = true;
    // Lowers the flag on return and on a throw alike, so isInitializationInProcess does not stay
    // true after a failed generation.
    struct FlagGuard {
        std::atomic<bool>& flag;
        ~FlagGuard() { flag = false; }
    } flagGuard{initializing_};
    try {
        // The new PSE is made apart from the engine's: the user may take
        // long over the characters, and the other stores keep working with
        // the engine meanwhile. It replaces the engine's when it is ready.
        CCOM_PSE* fresh = f_.CCOM_PSENew();
        if (fresh == nullptr) {
            handleError();
        }
        LibraryObject<CCOM_PSE> freshOwner(fresh, f_.CCOM_PSEFree);
        std::unique_ptr<EntropyWindowRaiser> raiser;
        if (!ownEntropy) {
            check(f_.CCOM_PSESetRandCallback(fresh, &askSource, source.get()));
        } else {
            // The entropy library is a file of its own, which the digest check of the main library
            // does not cover; it is looked for in the folders this engine was made with.
            if (!ccom::isEntropyLibraryGenuine(folders_)) {
                throw CryptoComError(100,
                                     utils::format(providerMessages.textString("CP-007002").c_str(),
                                                   DynamicLibrary::fileName("scbrng").c_str()));
            }
            raiser = std::make_unique<EntropyWindowRaiser>();
        }
        const int generated = f_.CCOM_PSEGenerate(fresh);
        // Ends the helper thread before the mutex is awaited; otherwise it would go on polling
        // while another store uses the engine.
        raiser.reset();
        std::lock_guard lock(fileCryptoMutex());
        freePse();
        check(generated);
        check(f_.CCOM_PSERead(fresh));
        // Ownership passes to the engine after CCOM_PSERead has succeeded; until then freshOwner
        // frees the new PSE on a throw.
        pse_ = freshOwner.release();
        return getKeyContainer();
    } catch (const CryptoComError& e) {
        // With the library's own entropy a cancel becomes FunctionCanceled, which sets it apart
        // from real failures; with a callback the CryptoComError goes on unchanged.
        if (ownEntropy && e.code() == CCOM_ERR_CANCELED) {
            throw FunctionCanceled();
        }
        throw;
    }
}
