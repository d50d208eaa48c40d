#pragma once

// The verification engine of the CSPs: each CSP hashes the data itself.

#include <memory>
#include <string>

#include "signer/keystore/verify_sign_engine.h"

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
