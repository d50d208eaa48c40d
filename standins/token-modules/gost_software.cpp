#include "standins/token-modules/gost_software.h"

#include <algorithm>
#include <exception>

#include "common/byte_halves.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3411.h"
#include "pki/crypto/sha.h"
#include "pki/crypto/streebog.h"

namespace vendor {

struct SoftwareDigest::State {
    DigestKind kind;
    size_t size = 0;
    std::unique_ptr<icrypto::ShaEngine> sha;
    icrypto::StreebogState streebog{};
    // GOST R 34.11-94 with the CryptoPro tables and a zero start vector, the
    // engine's md_gost94.
    std::unique_ptr<icrypto::Gost28147> tables;
    std::unique_ptr<icrypto::Gost3411> gost94;
};

SoftwareDigest::SoftwareDigest(DigestKind kind) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.kind = kind;
    switch (kind) {
        case DigestKind::Gost3411_94:
            s.tables = std::make_unique<icrypto::Gost28147>(icrypto::kSboxHashCryptoPro);
            s.gost94 = std::make_unique<icrypto::Gost3411>(*s.tables, Bytes(32, 0));
            s.size = 32;
            return;
        case DigestKind::Streebog256:
        case DigestKind::Streebog512:
            s.size = kind == DigestKind::Streebog256 ? icrypto::kStreebog256Size
                                                     : icrypto::kStreebog512Size;
            icrypto::streebogInit(s.streebog, s.size);
            return;
        case DigestKind::Sha1:
            s.sha = std::make_unique<icrypto::Sha1>();
            s.size = 20;
            break;
        case DigestKind::Sha256:
            s.sha = std::make_unique<icrypto::Sha256>();
            s.size = 32;
            break;
        case DigestKind::Sha384:
            s.sha = std::make_unique<icrypto::Sha384>();
            s.size = 48;
            break;
        case DigestKind::Sha512:
            s.sha = std::make_unique<icrypto::Sha512>();
            s.size = 64;
            break;
    }
    s.sha->init();
}

SoftwareDigest::~SoftwareDigest() = default;

void SoftwareDigest::update(const Bytes& data) {
    State& s = *state_;
    if (s.gost94) {
        s.gost94->update(data);
    } else if (s.sha) {
        s.sha->update(data);
    } else {
        icrypto::streebogUpdate(s.streebog, data.data(), data.size());
    }
}

size_t SoftwareDigest::size() const {
    return state_->size;
}

Bytes SoftwareDigest::finish() {
    State& s = *state_;
    if (s.gost94) {
        return s.gost94->final(false);
    }
    if (s.sha) {
        return s.sha->final();
    }
    Bytes digest(s.size);
    icrypto::streebogFinal(s.streebog, digest.data());
    return digest;
}

bool verifyGostSignature(char paramset, const Bytes& publicKey, const Bytes& digest,
                         const Bytes& signature) {
    const size_t part = publicKey.size() / 2;
    if ((part != 32 && part != 64) || signature.size() != 2 * part || digest.size() != part ||
        paramset < 'A' || paramset > 'C') {
        return false;
    }
    // Our verifier takes the digest as a big-endian number and r before s.
    const Bytes number(digest.rbegin(), digest.rend());
    const Bytes rs = utils::swapHalves(signature);
    const auto set = static_cast<unsigned>(paramset - 'A' + 1);
    try {
        if (part == 64) {
            const icrypto::Gost3410EC512Params params(set);
            icrypto::Gost3410Signature512 verifier(params, publicKey);
            return verifier.verify(number, rs);
        }
        const icrypto::Gost3410ECParams params(set);
        icrypto::Gost3410Signature verifier(params, publicKey);
        return verifier.verify(number, rs);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vendor
