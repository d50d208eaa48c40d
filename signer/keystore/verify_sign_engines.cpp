/*
 * Implements the two engines that check signatures from a ready hash. Both take the same path: the
 * data is hashed through the inherited digest call, then the hash goes with the signature, key
 * bytes and parameter set to the backend, which gives the answer.
 */
#include "signer/keystore/verify_sign_engines.h"

#include <utility>

#include "common/shared_constants.h"
#include "common/trace.h"
#include "pki/gost_params.h"
#include "signer/keystore/crypto_com_engine.h"
#include "signer/keystore/standart_crypto.h"
#include "signer/records/provider_errors.h"

namespace {

// The software engines take the hash reversed, with the hash parameter set
// of the session's mode.
Bytes softwareHash(VerifySignEngine& engine, const Bytes& data, const Algorithm& signAlgorithm,
                   bool isUMarv) {
    // The hash algorithm follows from the signature algorithm. The mode ends here: it picks the
    // hash's parameter set and is not passed to the backend, so the byte order of key and
    // signature must be settled before verifySign is called. Changing the reversal affects both
    // engines at once.
    return engine.digest(data, findDigestAlgorithmBySignAlgorithm(signAlgorithm), true,
                         gost3411ParamsOid(isUMarv));
}

}  // namespace

// ---- software GOST engine ----

VerifySignStd::VerifySignStd() : VerifySignEngine(getDigestEngine(cryptotype::kStd)) {}

bool VerifySignStd::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                               const Algorithm& signAlgorithm, const std::string& paramsOid,
                               bool isUMarv) {
    TraceScope trace("VerifySignStd::verifySign");
    const Bytes hash = softwareHash(*this, data, signAlgorithm, isUMarv);
    return StandartCrypto::instance()->verifySign(hash, signature, publicKey, signAlgorithm,
                                                  paramsOid);
}

// ---- Crypto-COM ----

VerifySignCryptoCom::VerifySignCryptoCom(std::shared_ptr<DigestEngine> digestEngine)
    : VerifySignEngine(std::move(digestEngine)) {}

bool VerifySignCryptoCom::verifySign(const Bytes& data, const Bytes& signature,
                                     const Bytes& publicKey, const Algorithm& signAlgorithm,
                                     const std::string& paramsOid, bool isUMarv) {
    TraceScope trace("VerifySignCryptoCom::verifySign");
    const Bytes hash = softwareHash(*this, data, signAlgorithm, isUMarv);
    return cryptoComEngine()->verifySign(hash, signature, publicKey, signAlgorithm, paramsOid);
}
