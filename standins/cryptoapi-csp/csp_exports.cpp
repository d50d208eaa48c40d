// The CryptoAPI functions of our software CSP. Each call looks its handles up
// in the tables below, does its work and leaves the outcome in the calling
// thread's last error; no exception leaves a call.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_halves.h"
#include "common/code_pages.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "common/vendor-api/cryptoapi.h"
#include "pki/crypto/rsa_pkcs1.h"
#include "pki/der.h"
#include "standins/cryptoapi-csp/container_folder.h"
#include "standins/cryptoapi-csp/csp_config.h"
#include "standins/cryptoapi-csp/csp_engine.h"
#include "standins/cryptoapi-csp/csp_handle_table.h"
#include "standins/cryptoapi-csp/csp_rsa.h"
#include "standins/cryptoapi-csp/csp_status.h"

#define CSP_EXPORT extern "C" __attribute__((visibility("default")))

using capi_csp::answer;
using capi_csp::ContainerFolder;
using capi_csp::CspConfig;
using capi_csp::CspHash;
using capi_csp::fail;
using capi_csp::guarded;
using capi_csp::StoredKey;
using capi_csp::succeed;

namespace {

constexpr const char* kRsaProviderName = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr size_t kMaxNameLength = 120;  // the folder name is twice as long
constexpr DWORD kNteBadHashState = 0x8009000Cu;
constexpr DWORD kNoSuchCertificate = 0x8010002Cu;

struct Key;

struct Provider {
    DWORD type = 0;
    // Where the type's containers are kept (see storageOf).
    DWORD storage = 0;
    CspConfig config;
    std::string container;  // plain name; empty for a verify context
    std::string pendingParamSet;
    std::vector<std::string> enumeration;
    size_t enumerated = 0;
    size_t readersEnumerated = 0;
    // The container's key once read (or made).
    std::shared_ptr<Key> key;
};

struct Key {
    DWORD providerType = 0;
    std::string container;  // empty for an imported public key
    StoredKey stored;
    bool isRsa = false;
    Bytes modulus;  // least significant byte first
    uint32_t exponent = 0;
    std::once_flag signerMade;
    std::unique_ptr<capi_csp::KeySigner> signer;

    capi_csp::KeySigner& keySigner() {
        std::call_once(signerMade, [&] { signer = std::make_unique<capi_csp::KeySigner>(stored); });
        return *signer;
    }
};

struct Hash {
    std::shared_ptr<Provider> provider;
    std::unique_ptr<CspHash> hash;
};

// The tables live as long as the process: callers release their handles from
// their own static destructors at exit, which may run after ours would have.
capi_csp::HandleTable<Provider>& providers() {
    static auto& table = *new capi_csp::HandleTable<Provider>;
    return table;
}
capi_csp::HandleTable<Key>& keys() {
    static auto& table = *new capi_csp::HandleTable<Key>;
    return table;
}
capi_csp::HandleTable<Hash>& hashes() {
    static auto& table = *new capi_csp::HandleTable<Hash>;
    return table;
}

Bytes textValue(const std::string& text) {
    Bytes value(text.begin(), text.end());
    value.push_back(0);
    return value;
}

Bytes dwordValue(uint32_t number) {
    return {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
            static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
}

uint32_t readDword(const BYTE* data) {
    return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

std::string providerName(const Provider& provider) {
    return provider.type == PROV_RSA_AES ? kRsaProviderName : provider.config.providerName;
}

// The length of one whole DER element at data (certificates come without a
// length of their own); 0 when the header is not one we read.
size_t derElementLength(const BYTE* data) {
    if (data[0] != 0x30) {
        return 0;
    }
    if (data[1] < 0x80) {
        return 2u + data[1];
    }
    const unsigned count = data[1] & 0x7F;
    if (count == 0 || count > 3) {
        return 0;
    }
    size_t length = 0;
    for (unsigned i = 0; i < count; ++i) {
        length = length << 8 | data[2 + i];
    }
    return 2u + count + length;
}

Bytes gostPublicBlob(const Key& key) {
    Bytes blob{PUBLICKEYBLOB, 0x20, 0, 0};
    const Bytes algorithm = dwordValue(key.stored.algorithmId);
    blob.insert(blob.end(), algorithm.begin(), algorithm.end());
    const Bytes magic = dwordValue(GOST_PUBLIC_MAGIC);
    blob.insert(blob.end(), magic.begin(), magic.end());
    const Bytes bits = dwordValue(static_cast<uint32_t>(key.stored.publicKey.size() * 8));
    blob.insert(blob.end(), bits.begin(), bits.end());
    const Bytes params = der::encodeSequence(
        {der::encodeOid(key.stored.paramSetOid), der::encodeOid(key.stored.hashOid)});
    blob.insert(blob.end(), params.begin(), params.end());
    const Bytes point = utils::reverseHalves(key.stored.publicKey);
    blob.insert(blob.end(), point.begin(), point.end());
    return blob;
}

Bytes rsaPublicBlob(const Key& key) {
    Bytes blob{PUBLICKEYBLOB, 0x02, 0, 0};
    for (const uint32_t number : {static_cast<uint32_t>(CALG_RSA_KEYX), RSA_PUBLIC_MAGIC,
                                  static_cast<uint32_t>(key.modulus.size() * 8), key.exponent}) {
        const Bytes bytes = dwordValue(number);
        blob.insert(blob.end(), bytes.begin(), bytes.end());
    }
    blob.insert(blob.end(), key.modulus.begin(), key.modulus.end());
    return blob;
}

// A GOST or RSA public-key blob as a key; nothing for any other layout.
std::shared_ptr<Key> importPublicBlob(DWORD providerType, const BYTE* blob, DWORD length) {
    if (length < 16 || blob[0] != PUBLICKEYBLOB) {
        return nullptr;
    }
    auto key = std::make_shared<Key>();
    key->providerType = providerType;
    const uint32_t bits = readDword(blob + 12);
    if (blob[1] == 0x20 && readDword(blob + 8) == GOST_PUBLIC_MAGIC) {
        key->stored.algorithmId = readDword(blob + 4);
        if (length < 18 || blob[16] != 0x30 || blob[17] >= 0x80) {
            return nullptr;
        }
        const size_t paramsEnd = 18u + blob[17];
        const size_t half = capi_csp::keyHalfSize(key->stored.algorithmId);
        if (bits != 8 * 2 * half || length != paramsEnd + bits / 8) {
            return nullptr;
        }
        const der::ElementList params = der::decodeSequence(Bytes(blob + 16, blob + paramsEnd));
        if (params.size() != 2) {
            return nullptr;
        }
        key->stored.paramSetOid = der::decodeOid(params[0]);
        key->stored.hashOid = der::decodeOid(params[1]);
        key->stored.publicKey = utils::reverseHalves(Bytes(blob + paramsEnd, blob + length));
        return key;
    }
    if (blob[1] == 0x02 && readDword(blob + 8) == RSA_PUBLIC_MAGIC && length >= 20 &&
        bits % 8 == 0 && length == 20 + bits / 8) {
        key->isRsa = true;
        key->exponent = readDword(blob + 16);
        key->modulus.assign(blob + 20, blob + length);
        return key;
    }
    return nullptr;
}

// The public numbers of a stored RSA pair, as CryptoAPI's blobs hold them.
void fillRsaNumbers(Key& key) {
    const auto numbers = capi_csp::rsaPublicNumbers(key.stored);
    if (!numbers) {
        return;
    }
    key.isRsa = true;
    key.modulus.assign(numbers->modulus.rbegin(), numbers->modulus.rend());
    key.exponent = numbers->exponent;
}

std::shared_ptr<Key> containerKey(Provider& provider) {
    if (provider.container.empty()) {
        return nullptr;
    }
    if (provider.key) {
        return provider.key;
    }
    const auto stored = ContainerFolder(provider.storage, provider.container).readKey();
    if (!stored) {
        return nullptr;
    }
    auto key = std::make_shared<Key>();
    key->providerType = provider.storage;
    key->container = provider.container;
    key->stored = *stored;
    fillRsaNumbers(*key);
    provider.key = key;
    return key;
}

std::vector<std::string> containerNames(const CspConfig& config, DWORD type, bool qualified) {
    std::vector<std::string> names = ContainerFolder::list(type);
    std::sort(names.begin(), names.end());
    if (qualified) {
        for (auto& name : names) {
            name = config.qualifiedName(name);
        }
    }
    return names;
}

BOOL acquire(HCRYPTPROV* handle, const char* container, DWORD type, DWORD flags) {
    auto provider = std::make_shared<Provider>();
    provider->type = type;
    provider->config = capi_csp::loadCspConfig();
    if (!provider->config.serves(type)) {
        return fail(NTE_PROV_TYPE_NOT_DEF);
    }
    provider->storage = provider->config.storageOf(type);
    std::string name = container == nullptr ? std::string() : capi_csp::plainName(container);
    if (name.size() > kMaxNameLength) {
        return fail(NTE_BAD_KEYSET_PARAM);
    }
    if (type == PROV_RSA_AES && !name.empty()) {
        return fail(NTE_KEYSET_NOT_DEF);
    }
    const bool verifyOnly = (flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
    if (!verifyOnly && name.empty()) {
        name = provider->config.defaultContainer;
    }
    ContainerFolder folder(provider->storage, name);
    if (flags & CRYPT_DELETEKEYSET) {
        if (!folder.remove()) {
            return fail(NTE_KEYSET_NOT_DEF);
        }
        *handle = 0;
        return succeed();
    }
    if (flags & CRYPT_NEWKEYSET) {
        if (name.empty()) {
            return fail(NTE_BAD_KEYSET_PARAM);
        }
        if (folder.exists()) {
            return fail(NTE_EXISTS);
        }
        if (!folder.create()) {
            return fail(NTE_FAIL);
        }
    } else if (!name.empty() || !verifyOnly) {
        if (!folder.exists()) {
            return fail(NTE_KEYSET_NOT_DEF);
        }
        if ((flags & CRYPT_SILENT) && provider->config.windowContainers.count(folder.name())) {
            return fail(NTE_SILENT_CONTEXT);
        }
    }
    provider->container = folder.name();
    *handle = providers().add(std::move(provider));
    return succeed();
}

BOOL providerParam(Provider& provider, DWORD parameter, BYTE* data, DWORD* length, DWORD flags) {
    switch (parameter) {
        case PP_ENUMCONTAINERS: {
            if (flags & CRYPT_FIRST) {
                provider.enumeration =
                    containerNames(provider.config, provider.storage, (flags & CRYPT_FQCN) != 0);
                provider.enumerated = 0;
            }
            if (provider.enumerated >= provider.enumeration.size()) {
                return fail(ERROR_NO_MORE_ITEMS);
            }
            if (data == nullptr) {
                // The largest name, so that one buffer serves every call.
                size_t largest = 0;
                for (const auto& name : provider.enumeration) {
                    largest = std::max(largest, name.size() + 1);
                }
                return answer(Bytes(largest, 0), data, length);
            }
            const BOOL done =
                answer(textValue(provider.enumeration[provider.enumerated]), data, length);
            if (done && data != nullptr) {
                ++provider.enumerated;
            }
            return done;
        }
        case PP_NAME:
            return answer(textValue(providerName(provider)), data, length);
        case PP_VERSION:
            return answer(dwordValue(provider.config.version), data, length);
        case PP_CONTAINER:
            if (provider.container.empty()) {
                return fail(NTE_BAD_KEYSET);
            }
            return answer(textValue(provider.container), data, length);
        case PP_UNIQUE_CONTAINER:
            if (provider.container.empty()) {
                return fail(NTE_BAD_KEYSET);
            }
            return answer(textValue(provider.config.isViPNet()
                                        ? provider.config.qualifiedName(provider.container)
                                        : capi_csp::uniqueName(provider.container)),
                          data, length);
        case PP_KEYSPEC:
            return answer(dwordValue(AT_KEYEXCHANGE), data, length);
        case PP_ENUMREADERS: {
            // Each entry: the reader's short name, then its full name.
            if (flags & CRYPT_FIRST) {
                provider.readersEnumerated = 0;
            }
            if (provider.readersEnumerated >= provider.config.readers.size()) {
                return fail(ERROR_NO_MORE_ITEMS);
            }
            if (data == nullptr) {
                // The largest entry, so that one buffer serves every call.
                size_t largest = 0;
                for (const auto& reader : provider.config.readers) {
                    largest = std::max(largest, 2 * utils::utf8ToCp1251(reader).size() + 2);
                }
                return answer(Bytes(largest, 0), data, length);
            }
            // Texts leave CryptoAPI in cp1251; the configuration is UTF-8.
            const std::string reader =
                utils::utf8ToCp1251(provider.config.readers[provider.readersEnumerated]);
            Bytes entry = textValue(reader.substr(0, reader.find(' ')));
            const Bytes name = textValue(reader);
            entry.insert(entry.end(), name.begin(), name.end());
            const BOOL done = answer(entry, data, length);
            if (done) {
                ++provider.readersEnumerated;
            }
            return done;
        }
        case PP_DEFAULT_CONTAINER:
            return answer(textValue(provider.config.defaultContainer), data, length);
        default:
            return fail(NTE_BAD_TYPE);
    }
}

// Why the provider's container takes no new key: it is a verify context, or
// it holds its one pair already. Nothing when it takes one.
std::optional<DWORD> newKeyRefusal(const Provider& provider) {
    if (provider.container.empty()) {
        return NTE_BAD_KEYSET;
    }
    if (ContainerFolder(provider.storage, provider.container).exists()) {
        return NTE_EXISTS;
    }
    return std::nullopt;
}

// Writes the container's new pair and hands out its key.
BOOL keepNewKey(Provider& provider, StoredKey stored, HCRYPTKEY* handle) {
    ContainerFolder(provider.storage, provider.container).writeKey(stored);
    auto key = std::make_shared<Key>();
    key->providerType = provider.storage;
    key->container = provider.container;
    key->stored = std::move(stored);
    fillRsaNumbers(*key);
    provider.key = key;
    *handle = keys().add(std::move(key));
    return succeed();
}

BOOL generateKey(Provider& provider, ALG_ID algorithm, HCRYPTKEY* handle) {
    if (const auto refusal = newKeyRefusal(provider)) {
        return fail(*refusal);
    }
    const uint32_t keyAlgorithm = capi_csp::keyAlgorithmFor(provider.type);
    if (keyAlgorithm == 0 || (algorithm != AT_KEYEXCHANGE && algorithm != AT_SIGNATURE)) {
        // RSA pairs come from generateRsaKey.
        return fail(NTE_BAD_ALGID);
    }
    const std::string paramSet = provider.pendingParamSet.empty()
                                     ? std::string(oid::kGost3410_2001CryptoProAParamSet)
                                     : provider.pendingParamSet;
    auto stored = capi_csp::generateKey(keyAlgorithm, paramSet);
    if (!stored) {
        return fail(NTE_BAD_KEYSET_PARAM);
    }
    return keepNewKey(provider, std::move(*stored), handle);
}

BOOL generateRsaKey(Provider& provider, uint32_t bits, HCRYPTKEY* handle) {
    if (const auto refusal = newKeyRefusal(provider)) {
        return fail(*refusal);
    }
    auto stored = capi_csp::generateRsaKey(bits);
    if (!stored) {
        return fail(NTE_BAD_FLAGS);
    }
    return keepNewKey(provider, std::move(*stored), handle);
}

// An RSA key of a container answers its hash and parameter set; its
// certificate is not the CSP's to keep.
BOOL rsaKeyParam(const Key& key, DWORD parameter, BYTE* data, DWORD* length) {
    switch (parameter) {
        case KP_HASHOID:
            return answer(textValue(key.stored.hashOid), data, length);
        case KP_PARAMSET_A:
        case KP_PARAMSET_B:
            return answer(textValue(key.stored.paramSetOid), data, length);
        default:
            return fail(NTE_BAD_TYPE);
    }
}

BOOL keyParam(const Key& key, DWORD parameter, BYTE* data, DWORD* length) {
    if (key.isRsa && !key.container.empty()) {
        return rsaKeyParam(key, parameter, data, length);
    }
    if (key.container.empty() && parameter != KP_HASHOID && parameter != KP_PARAMSET_A &&
        parameter != KP_PARAMSET_B) {
        return fail(NTE_BAD_KEY);
    }
    switch (parameter) {
        case KP_CERTIFICATE: {
            const Bytes certificate =
                ContainerFolder(key.providerType, key.container).readCertificate();
            if (certificate.empty()) {
                return fail(kNoSuchCertificate);
            }
            return answer(certificate, data, length);
        }
        case KP_HASHOID:
            return key.isRsa ? fail(NTE_BAD_TYPE)
                             : answer(textValue(key.stored.hashOid), data, length);
        case KP_PARAMSET_A:
        case KP_PARAMSET_B:
            return key.isRsa ? fail(NTE_BAD_TYPE)
                             : answer(textValue(key.stored.paramSetOid), data, length);
        default:
            return fail(NTE_BAD_TYPE);
    }
}

BOOL signRsaHash(Hash& hash, const Key& key, BYTE* signature, DWORD* length) {
    if (!capi_csp::pkcs1DigestOf(hash.hash->algorithmId())) {
        return fail(NTE_BAD_ALGID);
    }
    if (signature == nullptr) {
        *length = static_cast<DWORD>(key.modulus.size());
        return succeed();
    }
    const auto made =
        capi_csp::rsaSignHash(key.stored, hash.hash->algorithmId(), hash.hash->value());
    return made ? answer(*made, signature, length) : fail(NTE_BAD_HASH);
}

BOOL signHash(Hash& hash, DWORD keySpec, BYTE* signature, DWORD* length) {
    if (length == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // The only key of a container is its exchange key, which also signs.
    const auto key = keySpec == AT_KEYEXCHANGE ? containerKey(*hash.provider) : nullptr;
    if (!key) {
        return fail(NTE_NO_KEY);
    }
    if (key->isRsa) {
        return signRsaHash(hash, *key, signature, length);
    }
    if (!capi_csp::hashFitsKey(hash.hash->algorithmId(), key->stored.algorithmId)) {
        return fail(NTE_BAD_ALGID);
    }
    if (signature == nullptr) {
        *length = static_cast<DWORD>(2 * capi_csp::keyHalfSize(key->stored.algorithmId));
        return succeed();
    }
    return answer(key->keySigner().sign(hash.hash->value()), signature, length);
}

// CryptoAPI keeps RSA numbers least significant byte first.
BOOL verifyRsaSignature(Hash& hash, const BYTE* signature, DWORD length, const Key& key) {
    const auto kind = capi_csp::pkcs1DigestOf(hash.hash->algorithmId());
    if (!kind) {
        return fail(NTE_BAD_ALGID);
    }
    const Bytes modulus(key.modulus.rbegin(), key.modulus.rend());
    const Bytes exponent{
        static_cast<uint8_t>(key.exponent >> 24), static_cast<uint8_t>(key.exponent >> 16),
        static_cast<uint8_t>(key.exponent >> 8), static_cast<uint8_t>(key.exponent)};
    const Bytes value(std::make_reverse_iterator(signature + length),
                      std::make_reverse_iterator(signature));
    const bool valid = icrypto::pkcs1v15Verify(modulus, exponent, *kind, hash.hash->value(), value);
    return valid ? succeed() : fail(NTE_BAD_SIGNATURE);
}

BOOL verifySignature(Hash& hash, const BYTE* signature, DWORD length, const Key& key) {
    if (key.isRsa) {
        return verifyRsaSignature(hash, signature, length, key);
    }
    if (!capi_csp::hashFitsKey(hash.hash->algorithmId(), key.stored.algorithmId)) {
        return fail(NTE_BAD_ALGID);
    }
    if (length != 2 * capi_csp::keyHalfSize(key.stored.algorithmId)) {
        return fail(NTE_BAD_SIGNATURE);
    }
    const bool valid =
        capi_csp::verifyHash(key.stored.algorithmId, key.stored.paramSetOid, key.stored.publicKey,
                             hash.hash->value(), Bytes(signature, signature + length));
    return valid ? succeed() : fail(NTE_BAD_SIGNATURE);
}

}  // namespace

CSP_EXPORT BOOL CryptAcquireContextA(HCRYPTPROV* provider, const char* container,
                                     const char* providerName, DWORD providerType, DWORD flags) {
    if (provider == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // The CSP is chosen by type alone.
    if (providerName != nullptr) {
        return fail(NTE_PROV_TYPE_NOT_DEF);
    }
    return guarded([&] { return acquire(provider, container, providerType, flags); });
}

CSP_EXPORT BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD) {
    return providers().remove(provider) ? succeed() : fail(ERROR_INVALID_PARAMETER);
}

CSP_EXPORT BOOL CryptGetProvParam(HCRYPTPROV handle, DWORD parameter, BYTE* data, DWORD* length,
                                  DWORD flags) {
    const auto provider = providers().find(handle);
    if (!provider) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return guarded([&] { return providerParam(*provider, parameter, data, length, flags); });
}

CSP_EXPORT BOOL CryptSetProvParam(HCRYPTPROV handle, DWORD parameter, const BYTE* data, DWORD) {
    const auto provider = providers().find(handle);
    if (!provider || data == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (parameter != PP_SIGNATURE_PARAMSET && parameter != PP_SIGNATURE_PARAMSET_94) {
        return fail(NTE_BAD_TYPE);
    }
    return guarded([&] {
        provider->pendingParamSet = reinterpret_cast<const char*>(data);
        return succeed();
    });
}

CSP_EXPORT BOOL CryptGenKey(HCRYPTPROV handle, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key) {
    const auto provider = providers().find(handle);
    if (!provider || key == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (const uint32_t rsaBits = capi_csp::requestedRsaBits(algorithm, flags); rsaBits != 0) {
        return guarded([&] { return generateRsaKey(*provider, rsaBits, key); });
    }
    return guarded([&] { return generateKey(*provider, algorithm, key); });
}

CSP_EXPORT BOOL CryptGetUserKey(HCRYPTPROV handle, DWORD keySpec, HCRYPTKEY* key) {
    const auto provider = providers().find(handle);
    if (!provider || key == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return guarded([&] {
        auto found = keySpec == AT_KEYEXCHANGE ? containerKey(*provider) : nullptr;
        if (!found) {
            return fail(NTE_NO_KEY);
        }
        *key = keys().add(std::move(found));
        return succeed();
    });
}

CSP_EXPORT BOOL CryptImportKey(HCRYPTPROV handle, const BYTE* blob, DWORD length, HCRYPTKEY, DWORD,
                               HCRYPTKEY* key) {
    const auto provider = providers().find(handle);
    if (!provider || blob == nullptr || key == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return guarded([&] {
        auto imported = importPublicBlob(provider->type, blob, length);
        if (!imported) {
            return fail(NTE_BAD_DATA);
        }
        *key = keys().add(std::move(imported));
        return succeed();
    });
}

CSP_EXPORT BOOL CryptDestroyKey(HCRYPTKEY key) {
    return keys().remove(key) ? succeed() : fail(ERROR_INVALID_PARAMETER);
}

CSP_EXPORT BOOL CryptGetKeyParam(HCRYPTKEY handle, DWORD parameter, BYTE* data, DWORD* length,
                                 DWORD) {
    const auto key = keys().find(handle);
    if (!key) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return guarded([&] { return keyParam(*key, parameter, data, length); });
}

CSP_EXPORT BOOL CryptSetKeyParam(HCRYPTKEY handle, DWORD parameter, const BYTE* data, DWORD) {
    const auto key = keys().find(handle);
    if (!key || data == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (parameter != KP_CERTIFICATE) {
        return fail(NTE_BAD_TYPE);
    }
    if (key->container.empty()) {
        return fail(NTE_BAD_KEY);
    }
    if (key->isRsa) {
        return fail(NTE_BAD_TYPE);
    }
    return guarded([&] {
        const size_t length = derElementLength(data);
        if (length == 0) {
            return fail(NTE_BAD_DATA);
        }
        ContainerFolder(key->providerType, key->container)
            .writeCertificate(Bytes(data, data + length));
        return succeed();
    });
}

CSP_EXPORT BOOL CryptExportKey(HCRYPTKEY handle, HCRYPTKEY, DWORD blobType, DWORD, BYTE* data,
                               DWORD* length) {
    const auto key = keys().find(handle);
    if (!key) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (blobType != PUBLICKEYBLOB) {
        return fail(NTE_BAD_TYPE);
    }
    return guarded([&] {
        return answer(key->isRsa ? rsaPublicBlob(*key) : gostPublicBlob(*key), data, length);
    });
}

CSP_EXPORT BOOL CryptCreateHash(HCRYPTPROV handle, ALG_ID algorithm, HCRYPTKEY, DWORD,
                                HCRYPTHASH* hash) {
    const auto provider = providers().find(handle);
    if (!provider || hash == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return guarded([&] {
        auto made = std::make_shared<Hash>();
        made->provider = provider;
        made->hash = CspHash::create(algorithm);
        if (!made->hash) {
            return fail(NTE_BAD_ALGID);
        }
        *hash = hashes().add(std::move(made));
        return succeed();
    });
}

CSP_EXPORT BOOL CryptDestroyHash(HCRYPTHASH hash) {
    return hashes().remove(hash) ? succeed() : fail(ERROR_INVALID_PARAMETER);
}

CSP_EXPORT BOOL CryptHashData(HCRYPTHASH handle, const BYTE* data, DWORD length, DWORD) {
    const auto hash = hashes().find(handle);
    if (!hash || (data == nullptr && length != 0)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return guarded(
        [&] { return hash->hash->update(data, length) ? succeed() : fail(kNteBadHashState); });
}

CSP_EXPORT BOOL CryptSignHashA(HCRYPTHASH handle, DWORD keySpec, const char*, DWORD,
                               BYTE* signature, DWORD* length) {
    const auto hash = hashes().find(handle);
    if (!hash) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return guarded([&] { return signHash(*hash, keySpec, signature, length); });
}

CSP_EXPORT BOOL CryptVerifySignatureA(HCRYPTHASH hashHandle, const BYTE* signature, DWORD length,
                                      HCRYPTKEY keyHandle, const char*, DWORD) {
    const auto hash = hashes().find(hashHandle);
    const auto key = keys().find(keyHandle);
    if (!hash || !key || (signature == nullptr && length != 0)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return guarded([&] { return verifySignature(*hash, signature, length, *key); });
}

CSP_EXPORT BOOL CryptGetHashParam(HCRYPTHASH handle, DWORD parameter, BYTE* data, DWORD* length,
                                  DWORD) {
    const auto hash = hashes().find(handle);
    if (!hash) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (parameter != HP_HASHVAL) {
        return fail(NTE_BAD_TYPE);
    }
    return guarded([&] { return answer(hash->hash->value(), data, length); });
}

CSP_EXPORT BOOL CryptSetHashParam(HCRYPTHASH handle, DWORD parameter, const BYTE* data, DWORD) {
    const auto hash = hashes().find(handle);
    if (!hash || data == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return guarded([&] {
        if (parameter == HP_HASHVAL) {
            // The caller hands over exactly one value of the hash's size.
            hash->hash->setValue(Bytes(data, data + hash->hash->size()));
            return succeed();
        }
        if (parameter == HP_OID) {
            return hash->hash->setParamSet(reinterpret_cast<const char*>(data))
                       ? succeed()
                       : fail(NTE_BAD_DATA);
        }
        return fail(NTE_BAD_TYPE);
    });
}

CSP_EXPORT DWORD GetLastError(void) {
    return capi_csp::lastError();
}

// ---- signed messages: not checked by this CSP ----

CSP_EXPORT BOOL CryptVerifyDetachedMessageSignature(const void*, DWORD, const BYTE*, DWORD, DWORD,
                                                    const BYTE* const*, const DWORD*,
                                                    PCCERT_CONTEXT*) {
    return fail(ERROR_CALL_NOT_IMPLEMENTED);
}

CSP_EXPORT BOOL CryptVerifyMessageSignature(const void*, DWORD, const BYTE*, DWORD, BYTE*, DWORD*,
                                            PCCERT_CONTEXT*) {
    return fail(ERROR_CALL_NOT_IMPLEMENTED);
}
