#include "signer/keystore/digest_engine.h"

Bytes DigestEngine::digest(const Bytes& data, const Algorithm& algorithm, bool reverse,
                           std::string_view paramsOid) {
    init(algorithm, paramsOid);
    if (!data.empty()) {
        update(data);
    }
    return doFinal(reverse);
}
