#pragma once

// Verification on a device itself: the tokens check with their own key
// operations.

#include <memory>

#include "signer/keystore/verify_sign_engine.h"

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

// The engine that checks on the device itself. std::invalid_argument
// (CP-008060) for no device, FunctionNotImplemented for a device type that
// hashes nowhere.
std::shared_ptr<VerifySignEngine> getDeviceVerifySignEngine(
    const std::shared_ptr<KeyStore>& device);
