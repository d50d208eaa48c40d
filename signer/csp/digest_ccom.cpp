#include "signer/csp/digest_ccom.h"

#include "signer/csp/crypto_com.h"
#include "signer/records/provider_errors.h"

DigestCcom::DigestCcom() : engine_(CryptoCom::instance()) {}

DigestCcom::~DigestCcom() = default;

void DigestCcom::init(const Algorithm& algorithm, std::string_view paramsOid) {
    // A failed init leaves no earlier message to finish.
    digest_.reset();
    digest_ = std::make_unique<CcomDigest>(*engine_, algorithm, paramsOid);
}

void DigestCcom::update(const Bytes& data) {
    if (!digest_) {
        throw DigestContextNotInitialized();
    }
    digest_->update(data);
}

Bytes DigestCcom::doFinal(bool reverse) {
    if (!digest_) {
        throw DigestContextNotInitialized();
    }
    auto digest = std::move(digest_);
    return digest->final(reverse);
}
