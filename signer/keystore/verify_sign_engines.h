#pragma once

// The verification engines of the key stores' own backends, the software
// engine and Crypto-COM. Each hashes with its digest engine and hands the
// ready hash to the place that checks the signature. The engines of the
// device families sit with them (csp/verify_sign_cryptoapi.h,
// pkcs11/verify_sign_kamvo.h, tokens/verify_sign_device.h).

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
