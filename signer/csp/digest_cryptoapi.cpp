#include "signer/csp/digest_cryptoapi.h"

#include <algorithm>

#include "common/algorithm_entries.h"
#include "common/shared_constants.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"
#include "signer/csp/capi_wrapper.h"
#include "signer/records/provider_errors.h"

uint8_t DigestCryptoApi::providerType(const Algorithm& algorithm) {
    if (isGost2001Family(algorithm)) {
        return capi::kGost2001Type;
    }
    if (isGost2012_256Family(algorithm) || algorithm.isSha()) {
        return capi::kGost2012_256Type;
    }
    if (isGost2012_512Family(algorithm)) {
        return capi::kGost2012_512Type;
    }
    throw UnsupportedAlgorithm(algorithm.name());
}

void DigestCryptoApi::init(const Algorithm& algorithm, std::string_view paramsOid) {
    const uint8_t type = providerType(algorithm);
    hash_.reset();
    provider_ = std::make_shared<capi::Provider>(std::string(), type, capi::kVerifyContext);
    hash_ = std::make_shared<capi::Hash>(*provider_, algorithm);
    if (algorithm == Algorithm(algorithms::kGost3411_94) &&
        paramsOid != oid::kGost3411_94CryptoProParamSet) {
        const std::string_view test = oid::kGost3411_94TestParamSet;
        Bytes text(test.begin(), test.end());
        text.push_back(0);
        hash_->setParam(capi::kHashOid, text, 0);
    }
}

void DigestCryptoApi::update(const Bytes& data) {
    if (!hash_) {
        throw DigestContextNotInitialized();
    }
    hash_->hashData(data);
}

Bytes DigestCryptoApi::doFinal(bool reverse) {
    if (!hash_) {
        throw DigestContextNotInitialized();
    }
    Bytes value = hash_->value();
    if (reverse) {
        std::reverse(value.begin(), value.end());
    }
    return value;
}
