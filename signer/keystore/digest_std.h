#pragma once

// Hashing in software: GOST R 34.11-94 and the SHA family.

#include <memory>

#include "pki/crypto/gost3411.h"
#include "pki/crypto/sha.h"
#include "signer/keystore/digest_engine.h"

class DigestStd : public DigestEngine {
public:
    // GOST R 34.11-94 with the CryptoPro or the test parameter set
    // (Gost3410ECParamsUnsupported for any other text), or a SHA digest
    // (UnsupportedAlgorithm naming anything else).
    void init(const Algorithm& algorithm, std::string_view paramsOid) override;
    void update(const Bytes& data) override;
    Bytes doFinal(bool reverse) override;

private:
    // kNone: no init yet.
    enum class Kind { kNone, kGost, kSha, kOther };
    // Worked out once per init: every update asks for it.
    static Kind kindOf(const Algorithm& algorithm);
    template <typename Hash>
    void updateOrForget(Hash& hash, const Bytes& data);

    Algorithm algorithm_;
    Kind kind_ = Kind::kNone;
    std::shared_ptr<icrypto::Gost3411> gost_;
    std::shared_ptr<icrypto::ShaEngine> sha_;
};
