#pragma once

// The verification engines by backend. Each hashes with its digest engine
// and hands the ready hash (or the data, for backends that hash themselves)
// to the place that checks the signature.

#include <memory>
#include <string>

#include "signer/keystore/verify_sign_engine.h"

// The software GOST engine (GOST R 34.10-2001).
class VerifySignStd : public VerifySignEngine {
public:
    VerifySignStd();
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;
    using VerifySignEngine::verifySign;
};

// The Crypto-COM library's check of a hash made like the software engine's.
class VerifySignCryptoCom : public VerifySignEngine {
public:
    explicit VerifySignCryptoCom(std::shared_ptr<DigestEngine> digestEngine);
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;
    using VerifySignEngine::verifySign;
};

// A CSP's check; the CSP hashes the data itself.
class VerifySignCryptoApi : public VerifySignEngine {
public:
    VerifySignCryptoApi(std::shared_ptr<DigestEngine> digestEngine, std::string cryptoType);
    // FunctionNotImplemented for a GOST R 34.10-2001 key in uMarv mode.
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;
    bool verifyRsaSign(const Bytes& data, const Bytes& signature, const RsaPublicKey& publicKey,
                       const Algorithm& digestAlgorithm) override;
    using VerifySignEngine::verifySign;

private:
    std::string cryptoType_;
};

// The device's own check, with the arguments unchanged.
class VerifySignHwDevice : public VerifySignEngine {
public:
    VerifySignHwDevice(std::shared_ptr<DigestEngine> digestEngine,
                       std::shared_ptr<KeyStore> device);
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;
    // Smart-card tokens check RSA; other devices FunctionNotImplemented.
    bool verifyRsaSign(const Bytes& data, const Bytes& signature, const RsaPublicKey& publicKey,
                       const Algorithm& digestAlgorithm) override;
    using VerifySignEngine::verifySign;

private:
    std::shared_ptr<KeyStore> device_;
};

// The Kamvo PKCS#11 module, on a session of slot 0 without login; hashes on
// the Kamvo digest session (so Pkcs11LoadError when the module is missing).
class VerifySignKamvo : public VerifySignEngine {
public:
    VerifySignKamvo();
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;
    // 1024- and 2048-bit keys (FunctionNotImplemented for others), PKCS#1
    // v1.5 over the DigestInfo of the hash.
    bool verifyRsaSign(const Bytes& data, const Bytes& signature, const RsaPublicKey& publicKey,
                       const Algorithm& digestAlgorithm) override;
    using VerifySignEngine::verifySign;
};

// The CSP check of "cryptopro" and "signalcom" (their not-installed error
// unless their CSP serves type 75), ViPNet's not-installed error for "vipnet"
// (no ViPNet CSP is part of this build); FunctionNotImplemented for any other
// id.
void checkCspInstalled(std::string_view cryptoType);
