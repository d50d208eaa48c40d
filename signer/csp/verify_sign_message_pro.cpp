#include "signer/csp/verify_sign_message_pro.h"

#include <stdexcept>

#include "common/message_catalog.h"
#include "common/shared_constants.h"
#include "signer/csp/mespro_binding.h"
#include "signer/csp/message_pro_container.h"
#include "signer/keystore/digest_engine.h"
#include "signer/records/provider_errors.h"

VerifySignMessagePro::VerifySignMessagePro(std::shared_ptr<DigestEngine> digestEngine,
                                           std::shared_ptr<MessageProContainer> container)
    : VerifySignEngine(std::move(digestEngine)), container_(std::move(container)) {}

bool VerifySignMessagePro::verifyCades(const Bytes& content,
                                       const std::vector<SignerInfo>& signers) {
    const mespro::TokenLogout logout(container_->psePath());
    container_->loadCertificates(kCaCertificateList);
    return VerifySignEngine::verifyCades(content, signers);
}

bool VerifySignMessagePro::verifySignerOver(const Bytes& signedData, const SignerInfo& signer) {
    return container_->verifySignerOver(signedData, signer);
}

bool VerifySignMessagePro::verifySign(const Bytes&, const Bytes&, const Bytes&, const Algorithm&,
                                      const std::string&, bool) {
    throw FunctionNotImplemented();
}

std::shared_ptr<VerifySignEngine> getMessageProVerifySignEngine(
    const std::shared_ptr<MessageProContainer>& container) {
    if (!container) {
        throw std::invalid_argument(providerMessages.textString("CP-008060"));
    }
    return std::make_shared<VerifySignMessagePro>(getDigestEngine(cryptotype::kCcom34), container);
}
