#include "pki/crypto/gost3410.h"

#include "pki/crypto/secure_wipe.h"

#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/prng_random_source.h"

namespace icrypto {

namespace {

constexpr std::size_t kSeedSize = 40;

template <std::size_t N>
UInt<N> readNumberOf(const uint8_t* bytes) {
    return UInt<N>::fromBigEndian(std::span<const uint8_t, 8 * N>(bytes, 8 * N));
}

UInt256 readNumber(const uint8_t* bytes) {
    return readNumberOf<4>(bytes);
}

template <std::size_t N>
void writeNumber(const UInt<N>& value, uint8_t* bytes) {
    value.toBigEndian(std::span<uint8_t, 8 * N>(bytes, 8 * N));
}

template <std::size_t N>
void wipeNumber(UInt<N>& value) {
    wipeMemory(&value, sizeof(value));
}

// Finds or builds the curve's shared data when the parameters change.
int attachCurve(Gost3410SignContext* context, const Gost3410ECParamsRecord& params) {
    if (context->curve != nullptr && std::memcmp(&context->params, &params, sizeof(params)) == 0) {
        return kOk;
    }
    try {
        context->curve = Gost3410Curve::forRecord(params);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (const std::invalid_argument&) {
        return kNotReady;
    }
    context->params = params;
    return kOk;
}

// e = digest mod q, with 0 replaced by 1 (plain representation).
template <std::size_t N>
UInt<N> digestToNumber(const BasicModContext<N>& order, const uint8_t* digest) {
    UInt<N> e = order.reduce(readNumberOf<N>(digest));
    if (isZeroVartime(e)) {
        e = UInt<N>::fromU64(1);
    }
    return e;
}

// k below q from 8N random bytes; the bits above q's length are cleared so
// that most draws land below q.
template <std::size_t N>
int drawNonce(RandomSource& generator, const UInt<N>& q, UInt<N>& k) {
    unsigned bits = bitLength(q);
    uint8_t bytes[8 * N];
    for (;;) {
        int code = generator.generate(bytes);
        if (code != kOk) {
            wipeMemory(bytes, sizeof(bytes));
            return code;
        }
        k = readNumberOf<N>(bytes);
        for (unsigned limb = 0; limb < N; ++limb) {
            unsigned low = 64 * limb;
            if (bits <= low) {
                k.limb[limb] = 0;
            } else if (bits < low + 64) {
                k.limb[limb] &= (uint64_t{1} << (bits - low)) - 1;
            }
        }
        // Rejected draws are thrown away, so leaking that they were is harmless.
        if ((zeroMask(k) | ~lessMask(k, q)) == 0) {
            wipeMemory(bytes, sizeof(bytes));
            return kOk;
        }
    }
}

// s = r·d + k·e (mod q) with C = k·G in constant time (a fixed-base
// table); the private key is in the order context's form.
template <std::size_t N>
int signWith(const BasicGost3410Curve<N>& curve, RandomSource& generator, const UInt<N>& privateKey,
             const uint8_t* digest, uint8_t* signature) {
    const BasicModContext<N>& order = curve.order();
    UInt<N> eInForm = order.toForm(digestToNumber(order, digest));
    UInt<N> k;
    UInt<N> r;
    UInt<N> s;
    for (;;) {
        int code = drawNonce(generator, curve.q(), k);
        if (code != kOk) {
            wipeNumber(k);
            return code;
        }
        UInt<N> x;
        try {
            x = curve.multiplyBaseX(k);
        } catch (const std::bad_alloc&) {
            wipeNumber(k);
            return kNoMemory;
        }
        r = order.reduce(curve.curve().field().fromForm(x));
        wipeNumber(x);
        if (isZeroVartime(r)) {
            continue;
        }
        // A product with a value in the context's form is the plain product.
        s = order.add(order.mul(r, privateKey), order.mul(k, eInForm));
        if (!isZeroVartime(s)) {
            break;
        }
    }
    wipeNumber(k);
    writeNumber(r, signature);
    writeNumber(s, signature + 8 * N);
    return kOk;
}

}  // namespace

template <std::size_t N>
int gost3410VerifyWith(const BasicGost3410Curve<N>& curve, const BasicVerificationKey<N>& key,
                       const uint8_t* digest, const uint8_t* signature, bool useBaseTable) {
    const BasicModContext<N>& order = curve.order();
    UInt<N> r = readNumberOf<N>(signature);
    UInt<N> s = readNumberOf<N>(signature + 8 * N);
    if (isZeroVartime(r) || compareVartime(r, curve.q()) >= 0 || isZeroVartime(s) ||
        compareVartime(s, curve.q()) >= 0) {
        return kSignatureInvalid;
    }
    UInt<N> vInForm = order.inverseVartime(order.toForm(digestToNumber(order, digest)));
    UInt<N> z1 = order.mul(s, vInForm);
    UInt<N> z2 = order.negate(order.mul(r, vInForm));
    return curve.dualMultiplyMatches(z1, key, z2, r, useBaseTable) ? kOk : kSignatureInvalid;
}

namespace {

// Q = d·G for a private key of 8N bytes; InvalidPassword for 0, q or above.
template <std::size_t N>
Gost3410PublicKeyXY publicKeyOf(const BasicGost3410Curve<N>& curve, const Bytes& privateKey) {
    if (privateKey.size() != 8 * N) {
        throw InvalidPassword();
    }
    UInt<N> d = readNumberOf<N>(privateKey.data());
    if ((zeroMask(d) | ~lessMask(d, curve.q())) != 0) {
        wipeNumber(d);
        throw InvalidPassword();
    }
    BasicAffinePoint<N> q = curve.curve().fromForm(curve.baseTable().multiply(curve.curve(), d));
    wipeNumber(d);
    Gost3410PublicKeyXY key{Bytes(8 * N), Bytes(8 * N)};
    writeNumber(q.x, key.x.data());
    writeNumber(q.y, key.y.data());
    return key;
}

}  // namespace

template <std::size_t N>
int gost3410LoadPublicPoint(const BasicGost3410Curve<N>& curve, const uint8_t* x, const uint8_t* y,
                            BasicAffinePoint<N>& point) {
    point = {readNumberOf<N>(x), readNumberOf<N>(y)};
    if (compareVartime(point.x, curve.p()) >= 0) {
        return kPublicKeyXOutOfRange;
    }
    if (isZeroVartime(point.y) || compareVartime(point.y, curve.p()) >= 0) {
        return kPublicKeyYOutOfRange;
    }
    point = curve.curve().toForm(point);
    return curve.curve().isOnCurve(point) ? kOk : kPointNotOnCurve;
}

#define ICRYPTO_DEFINE_GOST3410(n)                                                                \
    template int gost3410VerifyWith(const BasicGost3410Curve<n>&, const BasicVerificationKey<n>&, \
                                    const uint8_t*, const uint8_t*, bool);                        \
    template int gost3410LoadPublicPoint(const BasicGost3410Curve<n>&, const uint8_t*,            \
                                         const uint8_t*, BasicAffinePoint<n>&);
ICRYPTO_CURVE_WIDTHS(ICRYPTO_DEFINE_GOST3410)
#undef ICRYPTO_DEFINE_GOST3410

Gost3410SignContext* signNew() {
    return new (std::nothrow) Gost3410SignContext();
}

int signFree(Gost3410SignContext* context) {
    if (context == nullptr) {
        return kWrongTag;
    }
    wipeNumber(context->privateKey);
    delete context;
    return kOk;
}

int signInit(Gost3410SignContext* context, const Gost3410ECParamsRecord* params,
             const uint8_t privateKey[32], RandomSource* generator) {
    if (context == nullptr || params == nullptr || generator == nullptr) {
        return kWrongTag;
    }
    if (params->ready != 1 || !generator->ready()) {
        return kNotReady;
    }
    context->signingReady = false;
    context->verifyingReady = false;
    context->publicKeyTable.reset();
    wipeNumber(context->privateKey);

    int code = attachCurve(context, *params);
    if (code != kOk) {
        return code;
    }
    const ModContext& order = context->curve->order();
    UInt256 d = readNumber(privateKey);
    if ((zeroMask(d) | ~lessMask(d, context->curve->q())) != 0) {
        wipeNumber(d);
        return kPrivateKeyOutOfRange;
    }

    if (context->generator == nullptr) {
        std::unique_ptr<RandomSource> own = generator->derive(code);
        if (own == nullptr) {
            wipeNumber(d);
            return code != kOk ? code : kSelfTestFailed;
        }
        context->generator = std::move(own);
    } else {
        // The context keeps its own source; the caller's still advances, as
        // on the first set-up.
        uint8_t discarded[kSeedSize];
        code = generator->generate(discarded);
        wipeMemory(discarded, sizeof(discarded));
        if (code != kOk) {
            wipeNumber(d);
            return code;
        }
    }
    context->privateKey = order.toForm(d);
    wipeNumber(d);
    context->signingReady = true;
    return kOk;
}

int verifyInit(Gost3410SignContext* context, const Gost3410ECParamsRecord* params,
               const uint8_t x[32], const uint8_t y[32]) {
    if (context == nullptr || params == nullptr) {
        return kWrongTag;
    }
    if (params->ready != 1) {
        return kNotReady;
    }
    context->signingReady = false;
    context->verifyingReady = false;
    wipeNumber(context->privateKey);
    context->generator.reset();

    int code = attachCurve(context, *params);
    if (code != kOk) {
        return code;
    }
    const Gost3410Curve& curve = *context->curve;
    AffinePoint point;
    code = gost3410LoadPublicPoint(curve, x, y, point);
    if (code != kOk) {
        return code;
    }
    try {
        if (context->publicKeyTable == nullptr) {
            context->publicKeyTable = std::make_unique<BasicVerificationKey<4>>();
        }
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    *context->publicKeyTable = curve.prepareKey(point);
    context->verifyingReady = true;
    return kOk;
}

int signDigest(Gost3410SignContext* context, const uint8_t digest[32], uint8_t signature[64]) {
    if (context == nullptr) {
        return kWrongTag;
    }
    if (!context->signingReady) {
        return kNotReady;
    }
    return signWith(*context->curve, *context->generator, context->privateKey, digest, signature);
}

int verifyDigest(Gost3410SignContext* context, const uint8_t digest[32],
                 const uint8_t signature[64]) {
    if (context == nullptr) {
        return kWrongTag;
    }
    if (!context->verifyingReady) {
        return kNotReady;
    }
    return gost3410VerifyWith(*context->curve, *context->publicKeyTable, digest, signature, false);
}

Gost3410PublicKeyXY gost3410PublicKey(const Gost3410ECParams& params, const Bytes& privateKey) {
    const Gost3410ECParamsRecord* record = params.record();
    if (record == nullptr) {
        throw std::logic_error("incorrect context");
    }
    if (record->ready != 1) {
        throw std::logic_error("context not ready");
    }
    return publicKeyOf(*Gost3410Curve::forRecord(*record), privateKey);
}

Gost3410Signature::Gost3410Signature(const Gost3410ECParams& params, const Bytes& privateKey,
                                     RandomSource& random)
    : context_(signNew()) {
    if (context_ == nullptr) {
        throw std::bad_alloc();
    }
    if (privateKey.size() != 32 ||
        signInit(context_, params.record(), privateKey.data(), &random) != kOk) {
        release();
        throw Gost3410Error();
    }
}

Gost3410Signature::Gost3410Signature(const Gost3410ECParams& params, const Bytes& privateKey,
                                     Prng& prng)
    : context_(nullptr) {
    PrngRandomSource source(prng.record());
    Gost3410Signature made(params, privateKey, source);
    context_ = std::exchange(made.context_, nullptr);
}

Gost3410Signature::Gost3410Signature(const Gost3410ECParams& params, const Bytes& publicKey)
    : context_(signNew()) {
    if (context_ == nullptr) {
        throw std::bad_alloc();
    }
    if (publicKey.size() != 64 ||
        verifyInit(context_, params.record(), publicKey.data(), publicKey.data() + 32) != kOk) {
        release();
        throw Gost3410VerifyError();
    }
}

Gost3410Signature::~Gost3410Signature() {
    release();
}

void Gost3410Signature::release() {
    if (context_ != nullptr) {
        signFree(context_);
        context_ = nullptr;
    }
}

Bytes Gost3410Signature::sign(const Bytes& digest) {
    Bytes signature(64);
    if (digest.size() != 32 || signDigest(context_, digest.data(), signature.data()) != kOk) {
        release();
        throw Gost3410Error();
    }
    return signature;
}

bool Gost3410Signature::verify(const Bytes& digest, const Bytes& signature) {
    if (digest.size() != 32) {
        release();
        throw Gost3410VerifyError();
    }
    if (signature.size() != 64) {
        return false;
    }
    int code = verifyDigest(context_, digest.data(), signature.data());
    if (code == kSignatureInvalid) {
        return false;
    }
    if (code != kOk) {
        release();
        throw Gost3410VerifyError();
    }
    return true;
}

namespace {

std::shared_ptr<const Gost3410Curve512> curve512For(const Gost3410EC512Params& params) {
    const Gost3410EC512ParamsRecord* record = params.record();
    if (record->ready != 1) {
        throw std::logic_error("incorrect context");
    }
    return Gost3410Curve512::forRecord(*record);
}

}  // namespace

Gost3410PublicKeyXY gost3410PublicKey512(const Gost3410EC512Params& params,
                                         const Bytes& privateKey) {
    return publicKeyOf(*curve512For(params), privateKey);
}

Gost3410Signature512::Gost3410Signature512(const Gost3410EC512Params& params,
                                           const Bytes& privateKey, RandomSource& random)
    : curve_(curve512For(params)) {
    if (privateKey.size() != 64 || !random.ready()) {
        throw Gost3410Error();
    }
    UInt512 d = readNumberOf<8>(privateKey.data());
    if ((zeroMask(d) | ~lessMask(d, curve_->q())) != 0) {
        wipeNumber(d);
        throw Gost3410Error();
    }
    int code = kOk;
    generator_ = random.derive(code);
    if (generator_ == nullptr) {
        wipeNumber(d);
        throw Gost3410Error();
    }
    privateKey_ = curve_->order().toForm(d);
    wipeNumber(d);
    signing_ = true;
}

Gost3410Signature512::Gost3410Signature512(const Gost3410EC512Params& params,
                                           const Bytes& publicKey)
    : curve_(curve512For(params)) {
    BasicAffinePoint<8> point;
    if (publicKey.size() != 128 ||
        gost3410LoadPublicPoint(*curve_, publicKey.data(), publicKey.data() + 64, point) != kOk) {
        throw Gost3410VerifyError();
    }
    publicKeyTable_ = curve_->prepareKey(point);
}

Gost3410Signature512::~Gost3410Signature512() {
    wipeNumber(privateKey_);
}

Bytes Gost3410Signature512::sign(const Bytes& digest) {
    Bytes signature(128);
    if (!signing_ || digest.size() != 64 ||
        signWith(*curve_, *generator_, privateKey_, digest.data(), signature.data()) != kOk) {
        throw Gost3410Error();
    }
    return signature;
}

bool Gost3410Signature512::verify(const Bytes& digest, const Bytes& signature) {
    if (signing_ || digest.size() != 64) {
        throw Gost3410VerifyError();
    }
    if (signature.size() != 128) {
        return false;
    }
    return gost3410VerifyWith(*curve_, publicKeyTable_, digest.data(), signature.data(), false) ==
           kOk;
}

}  // namespace icrypto
