#pragma once

// Verification of CAdES signers through a MESSAGE-PRO container: the
// content and certificate digests are checked here (hashed by the Crypto-COM
// library), each signer's signature by the MESSAGE-PRO library with the
// signer's certificate, after the container has loaded its CA certificates.

#include <memory>

#include "signer/keystore/verify_sign_engine.h"

class MessageProContainer;

class VerifySignMessagePro : public VerifySignEngine {
public:
    VerifySignMessagePro(std::shared_ptr<DigestEngine> digestEngine,
                         std::shared_ptr<MessageProContainer> container);

    // Under a logout of the container's token, with its CA certificates
    // loaded.
    bool verifyCades(const Bytes& content, const std::vector<SignerInfo>& signers) override;
    // FunctionNotImplemented: the library checks signers only.
    bool verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                    const Algorithm& signAlgorithm, const std::string& paramsOid,
                    bool isUMarv) override;
    using VerifySignEngine::verifySign;

protected:
    // The library checks the signer over the bytes, the signed attributes
    // or, for a signer without them, the content.
    bool verifySignerOver(const Bytes& signedData, const SignerInfo& signer) override;

private:
    std::shared_ptr<MessageProContainer> container_;
};

// The engine over the container; std::invalid_argument (CP-008060) without
// one.
std::shared_ptr<VerifySignEngine> getMessageProVerifySignEngine(
    const std::shared_ptr<MessageProContainer>& container);
