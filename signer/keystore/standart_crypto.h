#pragma once

// The software GOST engine: holds one GOST R 34.10-2001 private key of the
// crypto types "std", "agava" and "crc" and signs with it. It cannot make
// keys; such keys come from existing key-store files.

#include <memory>
#include <string>

#include "signer/keystore/file_crypto.h"

class StandartCrypto : public AbstractFileCrypto {
public:
    // The engine of the process.
    static std::shared_ptr<StandartCrypto> instance();

    StandartCrypto() = default;
    StandartCrypto(const StandartCrypto&) = delete;
    StandartCrypto& operator=(const StandartCrypto&) = delete;
    ~StandartCrypto() override;

    // Always FunctionNotImplemented.
    Bytes createNewKey(std::string_view name, const Algorithm& signAlgorithm,
                       std::string_view paramsOid, std::u16string_view password) override;
    // EmptyKeyAlias for an empty name.
    bool isKeySet(std::string_view name) override;
    // EmptyKeyAlias for an empty name, KeyNotSelected for empty key bytes;
    // the password is not needed: the key comes decrypted.
    void setKey(std::string_view name, const PrivateKeyInfo& key,
                std::u16string_view password) override;
    void forgetKey(std::string_view name) override;
    void changeAlias(std::string_view newName) override;
    // X then Y, 32 bytes each; KeyNotSelected without a key.
    Bytes getPublicKey() override;
    // r then s; a new random generator for every signature.
    Bytes sign(const Bytes& digest) override;
    // GOST R 34.10-2001 only (UnsupportedAlgorithm for other algorithms);
    // does not use the held key.
    bool verifySign(const Bytes& digest, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, std::string_view paramsOid) override;

private:
    PrivateKeyInfo privateKey_;
    std::string keyName_;
};
