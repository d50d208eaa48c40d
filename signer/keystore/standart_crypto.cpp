#include "signer/keystore/standart_crypto.h"

#include <map>

#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/prng.h"
#include "pki/gost_params.h"
#include "signer/records/provider_errors.h"

namespace {

// The built-in curve records of the GOST library by parameter set; the
// exchange sets are mapped to their signature sets by the lookup.
const std::map<uint8_t, std::string>& curveIndexes() {
    static const std::map<uint8_t, std::string> indexes{
        {0, std::string(oid::kGost3410_2001TestParamSet)},
        {1, std::string(oid::kGost3410_2001CryptoProAParamSet)},
        {2, std::string(oid::kGost3410_2001CryptoProBParamSet)},
        {3, std::string(oid::kGost3410_2001CryptoProCParamSet)}};
    return indexes;
}

icrypto::Gost3410ECParams curveFor(std::string_view paramsOid) {
    return icrypto::Gost3410ECParams(findGost3410ParamsCode(paramsOid, curveIndexes()));
}

void requireName(std::string_view name) {
    if (name.empty()) {
        throw EmptyKeyAlias();
    }
}

}  // namespace

std::shared_ptr<StandartCrypto> StandartCrypto::instance() {
    static const auto engine = std::make_shared<StandartCrypto>();
    return engine;
}

StandartCrypto::~StandartCrypto() {
    keyName_.clear();
    utils::wipe(privateKey_.keyBytes);
}

Bytes StandartCrypto::createNewKey(std::string_view /*name*/, const Algorithm& /*signAlgorithm*/,
                                   std::string_view /*paramsOid*/,
                                   std::u16string_view /*password*/) {
    TraceScope trace("StandartCrypto::createNewKey");
    throw FunctionNotImplemented();
}

bool StandartCrypto::isKeySet(std::string_view name) {
    requireName(name);
    std::lock_guard lock(fileCryptoMutex());
    return name == keyName_ && !privateKey_.keyBytes.empty();
}

void StandartCrypto::setKey(std::string_view name, const PrivateKeyInfo& key,
                            std::u16string_view /*password*/) {
    TraceScope trace("StandartCrypto::setKey");
    requireName(name);
    if (key.keyBytes.empty()) {
        throw KeyNotSelected();
    }
    std::lock_guard lock(fileCryptoMutex());
    privateKey_ = key;
    keyName_ = name;
}

void StandartCrypto::forgetKey(std::string_view name) {
    TraceScope trace("StandartCrypto::forgetKey");
    std::lock_guard lock(fileCryptoMutex());
    if (isKeySet(name)) {
        utils::wipe(privateKey_.keyBytes);
        keyName_.clear();
    }
}

void StandartCrypto::changeAlias(std::string_view newName) {
    requireName(newName);
    std::lock_guard lock(fileCryptoMutex());
    keyName_ = newName;
}

Bytes StandartCrypto::getPublicKey() {
    TraceScope trace("StandartCrypto::getPublicKey");
    std::lock_guard lock(fileCryptoMutex());
    if (privateKey_.keyBytes.empty()) {
        throw KeyNotSelected();
    }
    const auto point =
        icrypto::gost3410PublicKey(curveFor(privateKey_.paramsOid), privateKey_.keyBytes);
    Bytes publicKey = point.x;
    publicKey.insert(publicKey.end(), point.y.begin(), point.y.end());
    return publicKey;
}

Bytes StandartCrypto::sign(const Bytes& digest) {
    TraceScope trace("StandartCrypto::sign");
    std::lock_guard lock(fileCryptoMutex());
    if (privateKey_.keyBytes.empty()) {
        throw KeyNotSelected();
    }
    icrypto::Prng prng;
    const auto curve = curveFor(privateKey_.paramsOid);
    icrypto::Gost3410Signature signer(curve, privateKey_.keyBytes, prng);
    return signer.sign(digest);
}

bool StandartCrypto::verifySign(const Bytes& digest, const Bytes& signature, const Bytes& publicKey,
                                const Algorithm& signAlgorithm, std::string_view paramsOid) {
    TraceScope trace("StandartCrypto::verifySign");
    if (!isGost2001Algorithm(signAlgorithm)) {
        throw UnsupportedAlgorithm(signAlgorithm.name());
    }
    const auto curve = curveFor(paramsOid);
    icrypto::Gost3410Signature verifier(curve, publicKey);
    return verifier.verify(digest, signature);
}
