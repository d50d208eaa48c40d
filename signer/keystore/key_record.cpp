#include "signer/keystore/key_record.h"

#include <array>
#include <utility>

#include "common/algorithm_entries.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pki/x509_errors.h"
#include "signer/records/provider_errors.h"

void KeyRecord::setAlias(std::string_view alias) {
    alias_ = utils::trim(alias);
}

void KeyRecord::setSignAlgorithm(const Algorithm& algorithm) {
    signAlgorithm_ = algorithm;
    if (algorithm.empty()) {
        return;
    }
    digestAlgorithm_ = findDigestAlgorithmBySignAlgorithm(algorithm);
}

void KeyRecord::setCertificate(const X509& certificate) {
    if (&certificate == &certificate_) {
        return;
    }
    certificate_ = certificate;
}

void KeyRecord::check() const {
    TraceScope trace("KeyRecord::check()");
    checkAlias();
    if (signAlgorithm_.oid().empty()) {
        throw UnknownAlgorithm();
    }
    checkParams();
}

void KeyRecord::checkAlias() const {
    if (utils::trim(alias_).empty()) {
        throw EmptyKeyAlias();
    }
}

void KeyRecord::checkParams() const {
    if (signAlgorithm_.isGost() && paramsOid_.empty()) {
        throw Gost3410ECParamsEmpty();
    }
}

namespace {

struct ParamsSignature {
    std::string_view paramsOid;
    AlgorithmEntry signAlgorithm;
};

// The 2001 sets are served by the 2012-256 algorithm; the 2001 test set and
// the TC26 256-bit sets B to D have no row.
constexpr std::array<ParamsSignature, 10> signAlgorithmByParams{{
    {oid::kGost3410_2001CryptoProAParamSet, algorithms::kGost3410_2012_256WithGost3411_2012_256},
    {oid::kGost3410_2001CryptoProBParamSet, algorithms::kGost3410_2012_256WithGost3411_2012_256},
    {oid::kGost3410_2001CryptoProCParamSet, algorithms::kGost3410_2012_256WithGost3411_2012_256},
    {oid::kGost3410_2001CryptoProXchAParamSet, algorithms::kGost3410_2012_256WithGost3411_2012_256},
    {oid::kGost3410_2001CryptoProXchBParamSet, algorithms::kGost3410_2012_256WithGost3411_2012_256},
    {oid::kGost3410_12_256ParamSetA, algorithms::kGost3410_2012_256WithGost3411_2012_256},
    {oid::kGost3410_12_512ParamSetA, algorithms::kGost3410_2012_512WithGost3411_2012_512},
    {oid::kGost3410_12_512ParamSetB, algorithms::kGost3410_2012_512WithGost3411_2012_512},
    {oid::kGost3410_12_512ParamSetC, algorithms::kGost3410_2012_512WithGost3411_2012_512},
    {algorithms::kRsaEncryption.oid, algorithms::kRsaEncryption},
}};

}  // namespace

Algorithm findSignAlgorithmIdByParamsId(std::string_view paramsOid) {
    TraceScope trace("findSignAlgorithmIdByParamsId");
    for (const auto& row : signAlgorithmByParams) {
        if (row.paramsOid == paramsOid) {
            return Algorithm(row.signAlgorithm);
        }
    }
    UnsupportedAlgorithm error{std::string(paramsOid)};
    writeTrace(error.what());
    throw error;
}
