#pragma once

// The door to CryptoAPI: the entry-point table, resolved once from our CSP
// library, and small owning classes around provider contexts, hashes and
// keys. Every failure comes out as a capi::Error (capi_errors.h).

#include <cstdint>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "pki/algorithm.h"
#include "pki/public_key.h"
#include "signer/csp/capi_errors.h"

class DynamicLibrary;

namespace capi {

struct EntryPoints;

// The process-wide table of entry points.
class Wrapper {
public:
    // Made on the first call, once even when threads arrive together;
    // LoadLibraryError while the library cannot be loaded.
    static std::shared_ptr<Wrapper> instance();

    explicit Wrapper(std::unique_ptr<DynamicLibrary> library);
    ~Wrapper();
    Wrapper(const Wrapper&) = delete;
    Wrapper& operator=(const Wrapper&) = delete;

    const EntryPoints& functions() const { return *functions_; }

private:
    std::unique_ptr<DynamicLibrary> library_;
    std::unique_ptr<EntryPoints> functions_;
};

// Reads GetLastError and raises its exception.
[[noreturn]] void throwLastError();

// Provider types and the flags the containers use.
inline constexpr uint8_t kGost2001Type = 75;
inline constexpr uint8_t kGost2012_256Type = 80;
inline constexpr uint8_t kGost2012_512Type = 81;
inline constexpr uint8_t kRsaAesType = 24;
inline constexpr uint32_t kVerifyContext = 0xF0000000u;
inline constexpr uint32_t kNewKeySet = 0x8u;
inline constexpr uint32_t kDeleteKeySet = 0x10u;
inline constexpr uint32_t kSilent = 0x40u;
inline constexpr uint32_t kFirst = 1;
inline constexpr uint32_t kNext = 2;
inline constexpr uint32_t kFullyQualified = 0x10u;
// Parameters.
inline constexpr uint32_t kEnumContainers = 2;
inline constexpr uint32_t kProviderName = 4;
inline constexpr uint32_t kProviderVersion = 5;
inline constexpr uint32_t kContainerName = 6;
inline constexpr uint32_t kUniqueContainer = 36;
inline constexpr uint32_t kKeySpecParameter = 39;
inline constexpr uint32_t kDefaultContainer = 110;
inline constexpr uint32_t kCertificateParameter = 26;
inline constexpr uint32_t kHashOidParameter = 103;
inline constexpr uint32_t kHashValue = 2;
inline constexpr uint32_t kHashOid = 10;

class Provider {
public:
    Provider() = default;
    // The container name is UTF-8 (empty: none); the CSP is chosen by type.
    Provider(const std::string& containerName, uint8_t providerType, uint32_t flags);
    Provider(Provider&& other) noexcept;
    Provider& operator=(Provider&& other) noexcept;
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    ~Provider();

    uintptr_t handle() const { return handle_; }
    Bytes getParam(uint32_t parameter, uint32_t flags) const;
    // One call into a zeroed buffer of the given size.
    Bytes getParamInto(uint32_t parameter, size_t size, uint32_t flags) const;
    // The bytes up to the first zero byte.
    std::string getParamString(uint32_t parameter, uint32_t flags) const;
    void setParam(uint32_t parameter, const Bytes& value, uint32_t flags);
    // PP_NAME cut before the first blank.
    std::string nameFirstWord() const;

private:
    std::shared_ptr<Wrapper> wrapper_;
    uintptr_t handle_ = 0;
};

class Hash {
public:
    // UnsupportedAlgorithm for a digest without a CryptoAPI id.
    Hash(const Provider& provider, const Algorithm& digestAlgorithm);
    virtual ~Hash();
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    void hashData(const Bytes& data);
    Bytes getParam(uint32_t parameter, uint32_t flags) const;
    Bytes value() const { return getParam(kHashValue, 0); }
    // value: a hash value for HP_HASHVAL, a zero-terminated text for HP_OID.
    void setParam(uint32_t parameter, const Bytes& value, uint32_t flags);
    // AT_SIGNATURE when the CSP signs with it, else AT_KEYEXCHANGE; the
    // signature as the CSP made it.
    Bytes sign() const;
    uintptr_t handle() const { return handle_; }

private:
    std::shared_ptr<Wrapper> wrapper_;
    uintptr_t handle_ = 0;
};

class Key {
public:
    // A key in a new container named containerName.
    Key(uint8_t providerType, const std::string& containerName, const Algorithm& algorithm,
        const std::string& paramSetOid, uint32_t flags);
    // A public key imported on provider; the key's own provider stays empty.
    Key(const Provider& provider, const Bytes& blob);
    // The key of an existing container: the exchange key, else the signature
    // key.
    Key(const std::string& containerName, uint8_t providerType);
    virtual ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    const Provider& provider() const { return provider_; }
    uintptr_t handle() const { return handle_; }
    Bytes getParam(uint32_t parameter, uint32_t flags) const;
    void setParam(uint32_t parameter, const Bytes& value, uint32_t flags);
    uint32_t getProvParamDword(uint32_t parameter, uint32_t flags) const;
    Bytes exportKey(uint32_t blobType) const;
    // X then Y, each half in the reverse order of the CSP's blob.
    Bytes publicKey() const;
    RsaPublicKey rsaPublicKey() const;
    // The signature algorithm paired with the key's hash (parameter 103).
    virtual Algorithm algorithm() const;

private:
    std::shared_ptr<Wrapper> wrapper_;
    Provider provider_;
    uintptr_t handle_ = 0;
};

// 0x2E23, 0x2E49, 0x2E3D or 0xA400; UnsupportedAlgorithm otherwise.
uint32_t algId(const Algorithm& algorithm);
// The CryptoAPI hash id of a digest entry; UnsupportedAlgorithm otherwise.
uint32_t hashAlgId(const Algorithm& digestAlgorithm);
Bytes makePublicKeyBlob(const Bytes& publicKey, const Algorithm& algorithm,
                        const std::string& keyParamSetOid, const std::string& digestParamSetOid);
Bytes makeRsaPublicKeyBlob(const RsaPublicKey& publicKey);

bool verifyWithBlob(const Bytes& data, const Bytes& signature, uint8_t providerType,
                    const Bytes& blob, const Algorithm& digestAlgorithm);
bool verifySign(const Bytes& data, const Bytes& publicKey, const Algorithm& signAlgorithm,
                const std::string& keyParamSetOid, const Bytes& signature);
// The key (modulus big-endian) and the signature as certificates and CMS
// carry them.
bool verifyRsaSign(const Bytes& data, const Bytes& signature, const RsaPublicKey& publicKey,
                   const Algorithm& digestAlgorithm);

// PP_VERSION of the default CSP of the type as text ("5.0").
std::string version(uint8_t providerType);
// The version text of PP_VERSION bytes.
std::string versionText(const Bytes& bytes);

}  // namespace capi
