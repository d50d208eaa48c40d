#pragma once

// The verification engine of the Kamvo PKCS#11 module.

#include "signer/keystore/verify_sign_engine.h"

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
