#include "standins/cryptoapi-csp/csp_engine.h"

#include <algorithm>
#include <map>

#include "common/byte_halves.h"
#include "common/random.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "common/vendor-api/cryptoapi.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3411.h"
#include "pki/crypto/prng.h"
#include "pki/crypto/prng_random_source.h"
#include "pki/crypto/sha.h"
#include "pki/crypto/streebog.h"

namespace capi_csp {
namespace {

constexpr int kCryptoProHashSboxes = 6;
constexpr int kTestHashSboxes = 0;
constexpr size_t kHalf = 32;

std::unique_ptr<icrypto::Gost3411> gostHash(int sboxes) {
    const icrypto::Gost28147 cipher(sboxes);
    return std::make_unique<icrypto::Gost3411>(cipher, Bytes(32, 0));
}

// The GOST library's built-in curve for a 256-bit parameter set.
std::optional<unsigned> curveIndex(const std::string& paramSetOid) {
    return icrypto::gost3410CurveIndexByOid(paramSetOid);
}

bool is512(uint32_t keyAlgorithmId) {
    return keyAlgorithmId == CALG_GR3410_12_512;
}

// Whether the key algorithm signs on the parameter set: the 256-bit sets for
// GOST R 34.10-2001 and 2012-256 keys, the 512-bit ones for 2012-512 keys.
bool signsOn(uint32_t keyAlgorithmId, const std::string& paramSetOid) {
    switch (keyAlgorithmId) {
        case CALG_GR3410EL:
        case CALG_GR3410_12_256:
            return curveIndex(paramSetOid).has_value();
        case CALG_GR3410_12_512:
            return icrypto::gost3410Curve512IndexByOid(paramSetOid).has_value();
        default:
            return false;
    }
}

const char* hashSetFor(uint32_t keyAlgorithmId) {
    switch (keyAlgorithmId) {
        case CALG_GR3410EL:
            return oid::kGost3411_94CryptoProParamSet.data();
        case CALG_GR3410_12_512:
            return oid::kGost3411_2012_512.data();
        default:
            return oid::kGost3411_2012_256.data();
    }
}

Bytes reversed(const Bytes& bytes) {
    return Bytes(bytes.rbegin(), bytes.rend());
}

}  // namespace

std::unique_ptr<CspHash> CspHash::create(uint32_t algorithmId) {
    switch (algorithmId) {
        case CALG_GR3411:
        case CALG_GR3411_2012_256:
        case CALG_GR3411_2012_512:
        case CALG_SHA1:
        case CALG_SHA_256:
        case CALG_SHA_384:
        case CALG_SHA_512:
            return std::unique_ptr<CspHash>(new CspHash(algorithmId));
        default:
            return nullptr;
    }
}

CspHash::CspHash(uint32_t algorithmId) : algorithmId_(algorithmId) {
    switch (algorithmId) {
        case CALG_GR3411:
            // Made on first use: a value set directly needs no state.
            break;
        case CALG_GR3411_2012_256:
        case CALG_GR3411_2012_512:
            streebog_ = std::make_unique<icrypto::StreebogState>();
            icrypto::streebogInit(*streebog_, algorithmId == CALG_GR3411_2012_512
                                                  ? icrypto::kStreebog512Size
                                                  : icrypto::kStreebog256Size);
            break;
        case CALG_SHA1:
            sha_ = icrypto::makeShaEngine(icrypto::kSha1Oid);
            break;
        case CALG_SHA_256:
            sha_ = icrypto::makeShaEngine(icrypto::kSha256Oid);
            break;
        case CALG_SHA_384:
            sha_ = icrypto::makeShaEngine(icrypto::kSha384Oid);
            break;
        default:
            sha_ = icrypto::makeShaEngine(icrypto::kSha512Oid);
            break;
    }
    if (sha_) {
        sha_->init();
    }
}

CspHash::~CspHash() = default;

size_t CspHash::size() const {
    switch (algorithmId_) {
        case CALG_SHA1:
            return 20;
        case CALG_SHA_384:
            return 48;
        case CALG_SHA_512:
        case CALG_GR3411_2012_512:
            return 64;
        default:
            return 32;
    }
}

bool CspHash::setParamSet(const std::string& paramSetOid) {
    if (algorithmId_ != CALG_GR3411 || value_) {
        return false;
    }
    if (paramSetOid == oid::kGost3411_94TestParamSet) {
        gostSboxes_ = kTestHashSboxes;
    } else if (paramSetOid == oid::kGost3411_94CryptoProParamSet) {
        gostSboxes_ = kCryptoProHashSboxes;
    } else {
        return false;
    }
    gost_.reset();
    return true;
}

bool CspHash::update(const uint8_t* data, size_t length) {
    if (value_) {
        return false;
    }
    if (algorithmId_ == CALG_GR3411) {
        gostState().update(data, length);
    } else if (streebog_) {
        icrypto::streebogUpdate(*streebog_, data, length);
    } else {
        sha_->update(data, length);
    }
    return true;
}

const Bytes& CspHash::value() {
    if (!value_) {
        if (algorithmId_ == CALG_GR3411) {
            value_ = gostState().final(false);
        } else if (streebog_) {
            Bytes digest(size());
            icrypto::streebogFinal(*streebog_, digest.data());
            value_ = std::move(digest);
        } else {
            value_ = sha_->final();
        }
    }
    return *value_;
}

icrypto::Gost3411& CspHash::gostState() {
    if (!gost_) {
        gost_ = gostHash(gostSboxes_);
    }
    return *gost_;
}

bool CspHash::setValue(const Bytes& value) {
    if (value.size() != size()) {
        return false;
    }
    value_ = value;
    return true;
}

uint32_t keyAlgorithmFor(uint32_t providerType) {
    switch (providerType) {
        case PROV_GOST_2001_DH:
        case PROV_VIPNET_2001:
            return CALG_GR3410EL;
        case PROV_GOST_2012_256:
        case PROV_VIPNET_2012_256:
            return CALG_GR3410_12_256;
        case PROV_GOST_2012_512:
            return CALG_GR3410_12_512;
        default:
            return 0;
    }
}

bool hashFitsKey(uint32_t hashAlgorithmId, uint32_t keyAlgorithmId) {
    return (keyAlgorithmId == CALG_GR3410EL && hashAlgorithmId == CALG_GR3411) ||
           (keyAlgorithmId == CALG_GR3410_12_256 && hashAlgorithmId == CALG_GR3411_2012_256) ||
           (keyAlgorithmId == CALG_GR3410_12_512 && hashAlgorithmId == CALG_GR3411_2012_512);
}

size_t keyHalfSize(uint32_t keyAlgorithmId) {
    return is512(keyAlgorithmId) ? 2 * kHalf : kHalf;
}

std::optional<StoredKey> generateKey(uint32_t algorithmId, const std::string& paramSetOid) {
    if (!signsOn(algorithmId, paramSetOid)) {
        return std::nullopt;
    }
    StoredKey key;
    key.algorithmId = algorithmId;
    key.paramSetOid = paramSetOid;
    key.hashOid = hashSetFor(algorithmId);
    // A draw of 0 or of q and above is drawn again.
    for (;;) {
        Bytes candidate = qs::getRandom(keyHalfSize(algorithmId));
        try {
            const auto point =
                is512(algorithmId)
                    ? icrypto::gost3410PublicKey512(
                          icrypto::Gost3410EC512Params(
                              *icrypto::gost3410Curve512IndexByOid(paramSetOid)),
                          candidate)
                    : icrypto::gost3410PublicKey(
                          icrypto::Gost3410ECParams(*curveIndex(paramSetOid)), candidate);
            key.privateKey = std::move(candidate);
            key.publicKey = point.x;
            key.publicKey.insert(key.publicKey.end(), point.y.begin(), point.y.end());
            return key;
        } catch (const std::exception&) {
            utils::wipe(candidate);
        }
    }
}

KeySigner::KeySigner(const StoredKey& key) {
    icrypto::Prng prng;
    if (is512(key.algorithmId)) {
        const icrypto::Gost3410EC512Params params(
            icrypto::gost3410Curve512IndexByOid(key.paramSetOid).value());
        icrypto::PrngRandomSource random(prng.record());
        signer512_ =
            std::make_unique<icrypto::Gost3410Signature512>(params, key.privateKey, random);
        return;
    }
    params_ = std::make_unique<icrypto::Gost3410ECParams>(curveIndex(key.paramSetOid).value());
    signer_ = std::make_unique<icrypto::Gost3410Signature>(*params_, key.privateKey, prng);
}

KeySigner::~KeySigner() = default;

Bytes KeySigner::sign(const Bytes& hashValue) {
    std::lock_guard lock(mutex_);
    return utils::reverseHalves(signer512_ ? signer512_->sign(reversed(hashValue))
                                           : signer_->sign(reversed(hashValue)));
}

bool verifyHash(uint32_t algorithmId, const std::string& paramSetOid, const Bytes& publicKey,
                const Bytes& hashValue, const Bytes& signature) {
    const size_t half = keyHalfSize(algorithmId);
    if (!signsOn(algorithmId, paramSetOid) || publicKey.size() != 2 * half ||
        hashValue.size() != half) {
        return false;
    }
    if (is512(algorithmId)) {
        const icrypto::Gost3410EC512Params params(
            *icrypto::gost3410Curve512IndexByOid(paramSetOid));
        icrypto::Gost3410Signature512 verifier(params, publicKey);
        return verifier.verify(reversed(hashValue), utils::reverseHalves(signature));
    }
    const icrypto::Gost3410ECParams params(*curveIndex(paramSetOid));
    icrypto::Gost3410Signature verifier(params, publicKey);
    return verifier.verify(reversed(hashValue), utils::reverseHalves(signature));
}

}  // namespace capi_csp
