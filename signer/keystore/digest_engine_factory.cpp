#include <memory>

#include "common/shared_constants.h"
#include "signer/keystore/digest_engine.h"
#include "signer/keystore/digest_std.h"
#include "signer/keystore/engine_registry.h"
#include "signer/records/provider_errors.h"

std::shared_ptr<DigestEngine> getDigestEngine(std::string_view cryptoType) {
    if (cryptoType == cryptotype::kStd) {
        return std::make_shared<DigestStd>();
    }
    if (const DigestEngineMaker* make = findDigestEngineMaker(cryptoType)) {
        return (*make)(cryptoType);
    }
    throw FunctionNotImplemented();
}
