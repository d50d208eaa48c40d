#include "pki/x509_errors.h"

#include <utility>

#include "common/message_catalog.h"

const char* X509CatalogError::what() const noexcept {
    try {
        return x509Messages.text(code_);
    } catch (...) {
        return code_;
    }
}

UnsupportedAlgorithm::UnsupportedAlgorithm(std::string algorithm)
    : algorithm_(std::move(algorithm)),
      message_(algorithm_.empty() ? x509Messages.textString("X509-000001")
                                  : x509Messages.formatText("X509-000002", algorithm_)) {}

namespace {

std::string requireParamsOid(std::string paramsOid) {
    if (paramsOid.empty()) {
        throw Gost3410ECParamsEmpty();
    }
    return paramsOid;
}

}  // namespace

Gost3410ECParamsUnsupported::Gost3410ECParamsUnsupported(std::string paramsOid)
    : paramsOid_(requireParamsOid(std::move(paramsOid))),
      message_(x509Messages.formatText("X509-003003", paramsOid_)) {}
