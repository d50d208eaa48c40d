#include "signer/csp/capi_wrapper.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "common/algorithm_entries.h"
#include "common/byte_halves.h"
#include "common/code_pages.h"
#include "common/dynamic_library.h"
#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "common/vendor-api/cryptoapi.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"
#include "signer/csp/capi_entry_points.h"
#include "signer/csp/ccom_library.h"

namespace capi {

namespace {

constexpr const char* kLibraryName = "quolt-capi";

// Beside the signing library first, then the system's folders, then the
// loader's own search path.
std::unique_ptr<DynamicLibrary> loadLibrary() {
    const std::string fileName = DynamicLibrary::fileName(kLibraryName);
    if (const auto path = ccom::findLibraryFile(fileName, ccom::librarySearchFolders())) {
        return std::make_unique<DynamicLibrary>(*path);
    }
    return std::make_unique<DynamicLibrary>(kLibraryName);
}

const EntryPoints& api(const std::shared_ptr<Wrapper>& wrapper) {
    return wrapper->functions();
}

std::string untilZero(const Bytes& bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), 0);
    return std::string(bytes.begin(), end);
}

uint32_t readDword(const Bytes& bytes, size_t offset) {
    if (bytes.size() < offset + 4) {
        throw Asn1DecodingError();
    }
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

void appendDword(Bytes& bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
}

bool isGostName(const Algorithm& algorithm) {
    return algorithm.name().find("GOST") != std::string::npos;
}

}  // namespace

// ---- entry points ----

std::shared_ptr<Wrapper> Wrapper::instance() {
    // A failed load is tried again on the next call.
    static std::mutex mutex;
    static std::shared_ptr<Wrapper> wrapper;
    std::lock_guard lock(mutex);
    if (!wrapper) {
        wrapper = std::make_shared<Wrapper>(loadLibrary());
    }
    return wrapper;
}

Wrapper::Wrapper(std::unique_ptr<DynamicLibrary> library)
    : library_(std::move(library)), functions_(std::make_unique<EntryPoints>()) {
#define QUOLT_CAPI_RESOLVE(name) \
    functions_->name = reinterpret_cast<decltype(&::name)>(library_->getFunction(#name));
    QUOLT_CAPI_FUNCTIONS(QUOLT_CAPI_RESOLVE)
#undef QUOLT_CAPI_RESOLVE
}

Wrapper::~Wrapper() = default;

void throwLastError() {
    throwError(api(Wrapper::instance()).GetLastError());
}

// ---- provider ----

Provider::Provider(const std::string& containerName, uint8_t providerType, uint32_t flags)
    : wrapper_(Wrapper::instance()) {
    const std::string name = utils::utf8ToCp1251(containerName);
    HCRYPTPROV handle = 0;
    if (!api(wrapper_).CryptAcquireContextA(&handle, name.empty() ? nullptr : name.c_str(), nullptr,
                                            providerType, flags)) {
        throwLastError();
    }
    handle_ = handle;
}

Provider::Provider(Provider&& other) noexcept
    : wrapper_(std::move(other.wrapper_)), handle_(other.handle_) {
    other.handle_ = 0;
}

Provider& Provider::operator=(Provider&& other) noexcept {
    if (this != &other) {
        if (handle_ != 0) {
            api(wrapper_).CryptReleaseContext(handle_, 0);
        }
        wrapper_ = std::move(other.wrapper_);
        handle_ = other.handle_;
        other.handle_ = 0;
    }
    return *this;
}

Provider::~Provider() {
    if (handle_ != 0) {
        api(wrapper_).CryptReleaseContext(handle_, 0);
    }
}

Bytes Provider::getParam(uint32_t parameter, uint32_t flags) const {
    return readTwice([&](BYTE* data, DWORD* length) {
        return api(wrapper_).CryptGetProvParam(handle_, parameter, data, length, flags);
    });
}

Bytes Provider::getParamInto(uint32_t parameter, size_t size, uint32_t flags) const {
    Bytes value(size, 0);
    DWORD length = static_cast<DWORD>(size);
    if (!api(wrapper_).CryptGetProvParam(handle_, parameter, value.data(), &length, flags)) {
        throwLastError();
    }
    value.resize(std::min<size_t>(length, value.size()));
    return value;
}

std::string Provider::getParamString(uint32_t parameter, uint32_t flags) const {
    return untilZero(getParam(parameter, flags));
}

void Provider::setParam(uint32_t parameter, const Bytes& value, uint32_t flags) {
    if (!api(wrapper_).CryptSetProvParam(handle_, parameter, value.data(), flags)) {
        throwLastError();
    }
}

std::string Provider::nameFirstWord() const {
    const std::string name = getParamString(kProviderName, 0);
    return name.substr(0, name.find(' '));
}

// ---- hash ----

uint32_t hashAlgId(const Algorithm& digestAlgorithm) {
    static const std::pair<AlgorithmEntry, uint32_t> ids[] = {
        {algorithms::kGost3411_94, CALG_GR3411},
        {algorithms::kGost3411_2012_256, CALG_GR3411_2012_256},
        {algorithms::kGost3411_2012_512, CALG_GR3411_2012_512},
        {algorithms::kSha1, CALG_SHA1},
        {algorithms::kSha256, CALG_SHA_256},
        {algorithms::kSha384, CALG_SHA_384},
        {algorithms::kSha512, CALG_SHA_512}};
    for (const auto& [entry, id] : ids) {
        if (digestAlgorithm == Algorithm(entry)) {
            return id;
        }
    }
    throw UnsupportedAlgorithm(digestAlgorithm.name());
}

Hash::Hash(const Provider& provider, const Algorithm& digestAlgorithm)
    : wrapper_(Wrapper::instance()) {
    const uint32_t id = hashAlgId(digestAlgorithm);
    HCRYPTHASH handle = 0;
    if (!api(wrapper_).CryptCreateHash(provider.handle(), id, 0, 0, &handle)) {
        throwLastError();
    }
    handle_ = handle;
}

Hash::~Hash() {
    if (handle_ != 0) {
        api(wrapper_).CryptDestroyHash(handle_);
    }
}

void Hash::hashData(const Bytes& data) {
    if (!api(wrapper_).CryptHashData(handle_, data.data(), static_cast<DWORD>(data.size()), 0)) {
        throwLastError();
    }
}

Bytes Hash::getParam(uint32_t parameter, uint32_t flags) const {
    return readTwice([&](BYTE* data, DWORD* length) {
        return api(wrapper_).CryptGetHashParam(handle_, parameter, data, length, flags);
    });
}

void Hash::setParam(uint32_t parameter, const Bytes& value, uint32_t flags) {
    if (!api(wrapper_).CryptSetHashParam(handle_, parameter, value.data(), flags)) {
        throwLastError();
    }
}

Bytes Hash::sign() const {
    const auto& functions = api(wrapper_);
    DWORD length = 0;
    DWORD keySpec = AT_SIGNATURE;
    if (!functions.CryptSignHashA(handle_, keySpec, nullptr, 0, nullptr, &length)) {
        keySpec = AT_KEYEXCHANGE;
    }
    length = 0;
    if (!functions.CryptSignHashA(handle_, keySpec, nullptr, 0, nullptr, &length)) {
        throwLastError();
    }
    Bytes signature(length, 0);
    if (!functions.CryptSignHashA(handle_, keySpec, nullptr, 0, signature.data(), &length)) {
        throwLastError();
    }
    signature.resize(std::min<size_t>(length, signature.size()));
    return signature;
}

// ---- key ----

Key::Key(uint8_t providerType, const std::string& containerName, const Algorithm& algorithm,
         const std::string& paramSetOid, uint32_t flags)
    : wrapper_(Wrapper::instance()), provider_(containerName, providerType, kNewKeySet) {
    if (isGostName(algorithm)) {
        uint32_t parameter = 0;
        switch (providerType) {
            case 2:
            case 77:
            case 78:
                parameter = PP_SIGNATURE_PARAMSET_94;
                break;
            case kGost2001Type:
            case kGost2012_256Type:
            case kGost2012_512Type:
                parameter = PP_SIGNATURE_PARAMSET;
                break;
            default:
                throw std::invalid_argument(capiMessages.text("CAPI-000022"));
        }
        Bytes text(paramSetOid.begin(), paramSetOid.end());
        text.push_back(0);
        provider_.setParam(parameter, text, 0);
    }
    HCRYPTKEY handle = 0;
    if (!api(wrapper_).CryptGenKey(provider_.handle(), AT_KEYEXCHANGE, flags, &handle)) {
        throwLastError();
    }
    handle_ = handle;
}

Key::Key(const Provider& provider, const Bytes& blob) : wrapper_(Wrapper::instance()) {
    HCRYPTKEY handle = 0;
    if (!api(wrapper_).CryptImportKey(provider.handle(), blob.data(),
                                      static_cast<DWORD>(blob.size()), 0, 0, &handle)) {
        throwLastError();
    }
    handle_ = handle;
}

Key::Key(const std::string& containerName, uint8_t providerType)
    : wrapper_(Wrapper::instance()), provider_(containerName, providerType, 0) {
    HCRYPTKEY handle = 0;
    if (!api(wrapper_).CryptGetUserKey(provider_.handle(), AT_KEYEXCHANGE, &handle) &&
        !api(wrapper_).CryptGetUserKey(provider_.handle(), AT_SIGNATURE, &handle)) {
        throwLastError();
    }
    handle_ = handle;
}

Key::~Key() {
    if (handle_ != 0) {
        api(wrapper_).CryptDestroyKey(handle_);
    }
}

Bytes Key::getParam(uint32_t parameter, uint32_t flags) const {
    return readTwice([&](BYTE* data, DWORD* length) {
        return api(wrapper_).CryptGetKeyParam(handle_, parameter, data, length, flags);
    });
}

void Key::setParam(uint32_t parameter, const Bytes& value, uint32_t flags) {
    if (!api(wrapper_).CryptSetKeyParam(handle_, parameter, value.data(), flags)) {
        throwLastError();
    }
}

uint32_t Key::getProvParamDword(uint32_t parameter, uint32_t flags) const {
    Bytes value(4, 0);
    DWORD length = 4;
    if (!api(wrapper_).CryptGetProvParam(provider_.handle(), parameter, value.data(), &length,
                                         flags)) {
        throwLastError();
    }
    return readDword(value, 0);
}

Bytes Key::exportKey(uint32_t blobType) const {
    return readTwice([&](BYTE* data, DWORD* length) {
        return api(wrapper_).CryptExportKey(handle_, 0, blobType, 0, data, length);
    });
}

Bytes Key::publicKey() const {
    const Bytes blob = exportKey(PUBLICKEYBLOB);
    const uint32_t bits = readDword(blob, 12);
    if (bits < 8) {
        return {};
    }
    if (blob.size() < 18) {
        throw Asn1DecodingError();
    }
    const size_t start = 18u + blob[17];
    const size_t size = bits / 8;
    if (blob.size() < start + size) {
        throw Asn1DecodingError();
    }
    Bytes key(blob.begin() + static_cast<std::ptrdiff_t>(start),
              blob.begin() + static_cast<std::ptrdiff_t>(start + size));
    return utils::reverseHalves(std::move(key));
}

RsaPublicKey Key::rsaPublicKey() const {
    const Bytes blob = exportKey(PUBLICKEYBLOB);
    const uint32_t bits = readDword(blob, 12);
    RsaPublicKey key;
    key.exponent = readDword(blob, 16);
    const size_t size = bits / 8;
    if (blob.size() < 20 + size) {
        throw Asn1DecodingError();
    }
    key.modulus.assign(blob.begin() + 20, blob.begin() + static_cast<std::ptrdiff_t>(20 + size));
    return key;
}

Algorithm Key::algorithm() const {
    const std::string hashOid = untilZero(getParam(kHashOidParameter, 0));
    const Algorithm digest = hashOid.find(oid::kGost3411_94ParamSetArc) != std::string::npos
                                 ? Algorithm(algorithms::kGost3411_94)
                                 : findDigestAlgorithmByOid(hashOid);
    return findSignAlgorithmByDigestAlgorithm(digest);
}

// ---- blobs and verification ----

uint32_t algId(const Algorithm& algorithm) {
    if (algorithm == Algorithm(algorithms::kGost3410_2001WithGost3411_94) ||
        algorithm == Algorithm(algorithms::kGost3410_2001) ||
        algorithm == Algorithm(algorithms::kGostEcr3410)) {
        return CALG_GR3410EL;
    }
    if (algorithm == Algorithm(algorithms::kGost3410_2012_256) ||
        algorithm == Algorithm(algorithms::kGost3410_2012_256WithGost3411_2012_256)) {
        return CALG_GR3410_12_256;
    }
    if (algorithm == Algorithm(algorithms::kGost3410_2012_512) ||
        algorithm == Algorithm(algorithms::kGost3410_2012_512WithGost3411_2012_512)) {
        return CALG_GR3410_12_512;
    }
    if (algorithm == Algorithm(algorithms::kRsaEncryption)) {
        return CALG_RSA_KEYX;
    }
    throw UnsupportedAlgorithm(algorithm.name());
}

Bytes makePublicKeyBlob(const Bytes& publicKey, const Algorithm& algorithm,
                        const std::string& keyParamSetOid, const std::string& digestParamSetOid) {
    Bytes blob{PUBLICKEYBLOB, 0x20, 0, 0};
    appendDword(blob, algId(algorithm));
    appendDword(blob, GOST_PUBLIC_MAGIC);
    appendDword(blob, 2 * gost3410KeySize(keyParamSetOid));
    const Bytes params =
        der::encodeSequence({der::encodeOid(keyParamSetOid), der::encodeOid(digestParamSetOid)});
    blob.insert(blob.end(), params.begin(), params.end());
    const Bytes key = utils::reverseHalves(publicKey);
    blob.insert(blob.end(), key.begin(), key.end());
    return blob;
}

Bytes makeRsaPublicKeyBlob(const RsaPublicKey& publicKey) {
    Bytes blob{PUBLICKEYBLOB, 0x02, 0, 0};
    appendDword(blob, CALG_RSA_KEYX);
    appendDword(blob, RSA_PUBLIC_MAGIC);
    appendDword(blob, static_cast<uint32_t>(publicKey.modulus.size() * 8));
    appendDword(blob, static_cast<uint32_t>(publicKey.exponent));
    blob.insert(blob.end(), publicKey.modulus.begin(), publicKey.modulus.end());
    return blob;
}

bool verifyWithBlob(const Bytes& data, const Bytes& signature, uint8_t providerType,
                    const Bytes& blob, const Algorithm& digestAlgorithm) {
    if (data.empty() || signature.empty()) {
        throw std::invalid_argument("Empty data");
    }
    const Provider provider({}, providerType, kVerifyContext);
    const Key key(provider, blob);
    Hash hash(provider, digestAlgorithm);
    hash.hashData(data);
    const auto& functions = api(Wrapper::instance());
    if (functions.CryptVerifySignatureA(hash.handle(), signature.data(),
                                        static_cast<DWORD>(signature.size()), key.handle(), nullptr,
                                        0)) {
        return true;
    }
    try {
        throwLastError();
    } catch (const WrongSign&) {
        return false;
    }
}

bool verifySign(const Bytes& data, const Bytes& publicKey, const Algorithm& signAlgorithm,
                const std::string& keyParamSetOid, const Bytes& signature) {
    if (publicKey.empty()) {
        throw std::invalid_argument("Public key is empty");
    }
    const Bytes blob =
        makePublicKeyBlob(publicKey, signAlgorithm, keyParamSetOid, digestParamsOid(signAlgorithm));
    return verifyWithBlob(data, utils::reverseHalves(signature), kGost2001Type, blob,
                          findDigestAlgorithmBySignAlgorithm(signAlgorithm));
}

bool verifyRsaSign(const Bytes& data, const Bytes& signature, const RsaPublicKey& publicKey,
                   const Algorithm& digestAlgorithm) {
    if (publicKey.empty()) {
        throw std::invalid_argument("Public key is empty");
    }
    // Keys and signatures reach us big-endian, as certificates and CMS carry
    // them; the CSP reads both least significant byte first.
    RsaPublicKey cspOrder = publicKey;
    std::reverse(cspOrder.modulus.begin(), cspOrder.modulus.end());
    const Bytes reversed(signature.rbegin(), signature.rend());
    return verifyWithBlob(data, reversed, kRsaAesType, makeRsaPublicKeyBlob(cspOrder),
                          digestAlgorithm);
}

std::string versionText(const Bytes& bytes) {
    std::string text;
    for (const uint8_t byte : bytes) {
        if (byte == 0 && !text.empty()) {
            continue;
        }
        if (!text.empty()) {
            text.insert(0, ".");
        }
        text.insert(0, std::to_string(byte));
    }
    return text;
}

std::string version(uint8_t providerType) {
    const Provider provider({}, providerType, kVerifyContext);
    return versionText(provider.getParam(kProviderVersion, 0));
}

}  // namespace capi
