#pragma once

// The engines that hold and use the private key of a file key (a key of a
// key-store file or of a key-file folder): the software GOST engine and the
// Crypto-COM engine. Each exists once per process and holds one key at a
// time, so every sequence "load the key, then use it" runs under
// fileCryptoMutex(): otherwise one session could sign with the key another
// session has just loaded.

#include <mutex>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "pki/algorithm.h"

// A private key as the engines take it. The key bytes are wiped when the
// record goes.
struct PrivateKeyInfo {
    Bytes keyBytes;
    Algorithm signAlgorithm;
    std::string paramsOid;
    // True: keyBytes is the raw private key; false: the Crypto-COM library's
    // own password-protected encoding.
    bool raw = true;

    PrivateKeyInfo() = default;
    PrivateKeyInfo(Bytes keyBytes, Algorithm signAlgorithm, std::string paramsOid, bool raw);
    PrivateKeyInfo(const PrivateKeyInfo& other) = default;
    PrivateKeyInfo& operator=(const PrivateKeyInfo& other);
    PrivateKeyInfo(PrivateKeyInfo&& other) noexcept;
    PrivateKeyInfo& operator=(PrivateKeyInfo&& other) noexcept;
    ~PrivateKeyInfo();
};

class AbstractFileCrypto {
public:
    virtual ~AbstractFileCrypto() = default;

    // A new key pair, held under the name; its encoded private key.
    virtual Bytes createNewKey(std::string_view name, const Algorithm& signAlgorithm,
                               std::string_view paramsOid, std::u16string_view password) = 0;
    // The engine holds the key of that name now.
    virtual bool isKeySet(std::string_view name) = 0;
    virtual void setKey(std::string_view name, const PrivateKeyInfo& key,
                        std::u16string_view password) = 0;
    // Drops the held key when it has that name.
    virtual void forgetKey(std::string_view name) = 0;
    virtual void changeAlias(std::string_view newName) = 0;
    // The public key of the held key.
    virtual Bytes getPublicKey() = 0;
    // The signature of a digest with the held key.
    virtual Bytes sign(const Bytes& digest) = 0;
    virtual bool verifySign(const Bytes& digest, const Bytes& signature, const Bytes& publicKey,
                            const Algorithm& signAlgorithm, std::string_view paramsOid) = 0;
};

// Held by every caller that loads a key into an engine and then uses it, for
// the whole sequence; recursive, so that the engines' own operations may
// take it again.
std::recursive_mutex& fileCryptoMutex();
