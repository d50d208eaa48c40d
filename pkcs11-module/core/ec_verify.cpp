/*
 * Verifies GOST R 34.10 and ECDSA signatures on built-in curves and derives ECDSA public keys from
 * private scalars. A set number selects a curve object from one process-wide CurveSet, built at
 * the first lookup. Both families share a base class that holds the curve data and turns a public
 * key into a table of multiples; they differ in the lengths they accept, the refusals they report
 * and the equation they check. The template width N counts 64-bit words, so a coordinate takes 8N
 * bytes. Verification runs in variable time on public values, while derivation handles a secret
 * scalar and wipes it.
 */
#include "pkcs11-module/core/ec_verify.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3410_curve.h"
#include "pki/crypto/gost3410_params.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/prime_curves.h"
#include "pki/crypto/secure_wipe.h"

namespace kamvo {

namespace {

using icrypto::BasicAffinePoint;
using icrypto::BasicGost3410Curve;
using icrypto::BasicVerificationKey;
using icrypto::UInt;

// These bounds must agree with the cases in withEcdsaCurve, which lists the same sets one by one.
constexpr uint32_t kFirstEcdsaSet = 32;
constexpr uint32_t kLastEcdsaSet = 37;

// A number from the last `length` bytes given (length at most 8N).
template <std::size_t N>
UInt<N> numberFromBytes(const uint8_t* bytes, std::size_t length) {
    // Zero bytes fill the front, so a short number keeps its value: for P-521, N is 9 and a
    // 66-byte r goes in after 6 zeros. A length above 8N would make the offset wrap.
    uint8_t padded[8 * N] = {};
    std::memcpy(padded + 8 * N - length, bytes, length);
    return UInt<N>::fromBigEndian(padded);
}

// Lets the shared key loading answer with the statuses of the family that called it.
struct KeyRefusals {
    Status xOutOfRange;
    Status yOutOfRange;
    Status notOnCurve;
};

constexpr KeyRefusals kGostRefusals{kCoreGostKeyXOutOfRange, kCoreGostKeyYOutOfRange,
                                    kCoreGostKeyNotOnCurve};
constexpr KeyRefusals kEcdsaRefusals{kCoreEcdsaKeyXOutOfRange, kCoreEcdsaKeyYOutOfRange,
                                     kCoreEcdsaKeyNotOnCurve};

Status keyStatus(int code, const KeyRefusals& refusals) {
    switch (code) {
        case icrypto::kOk:
            return kStatusOk;
        case icrypto::kPublicKeyXOutOfRange:
            return refusals.xOutOfRange;
        case icrypto::kPublicKeyYOutOfRange:
            return refusals.yOutOfRange;
        // Any code other than success and the two range errors is reported as a point off the
        // curve.
        default:
            return refusals.notOnCurve;
    }
}

// What both families share: the curve data of pki/crypto and its table.
template <std::size_t N>
class CurveOfWidth : public EcCurve {
public:
    explicit CurveOfWidth(std::shared_ptr<const BasicGost3410Curve<N>> curve)
        : curve_(std::move(curve)) {}

    // The storage width, not the field's own: P-224 needs 28 bytes but is kept in four words, so
    // this gives 32.
    size_t coordinateBytes() const override { return 8 * N; }

    Status prepareBaseTable() const override {
        try {
            // Called for its effect of building the table; the result is not needed here. Running
            // out of memory becomes a status instead of an exception.
            curve_->verificationTable();
        } catch (const std::bad_alloc&) {
            return kCoreNoMemory;
        }
        return kStatusOk;
    }

protected:
    // Loads the point and its odd multiples; the key's refusal otherwise.
    Status loadKey(const uint8_t* x, const uint8_t* y, const KeyRefusals& refusals,
                   BasicVerificationKey<N>& table) const {
        BasicAffinePoint<N> point;
        // Reads 8N bytes at each of x and y, for ECDSA as well as GOST. The caller's table is
        // filled only once the point has been accepted.
        int code = icrypto::gost3410LoadPublicPoint(*curve_, x, y, point);
        if (code != icrypto::kOk) {
            return keyStatus(code, refusals);
        }
        table = curve_->prepareKey(point);
        return kStatusOk;
    }

    std::shared_ptr<const BasicGost3410Curve<N>> curve_;
};

template <std::size_t N>
class GostCurve final : public CurveOfWidth<N> {
public:
    using CurveOfWidth<N>::CurveOfWidth;

    Status verify(EcPublicPoint key, std::span<const uint8_t> hash,
                  std::span<const uint8_t> signature, BaseTable baseTable) const override {
        // For N = 4 that is a 32-byte hash and a 64-byte signature, for N = 8 twice as much.
        // Nothing is read before both lengths fit.
        if (hash.size() != 8 * N || signature.size() != 16 * N) {
            return kCoreBadArgument;
        }
        BasicVerificationKey<N> table;
        Status status = this->loadKey(key.x, key.y, kGostRefusals, table);
        if (status != kStatusOk) {
            return status;
        }
        return icrypto::gost3410VerifyWith(*this->curve_, table, hash.data(), signature.data(),
                                           baseTable == BaseTable::Shared) == icrypto::kOk
                   ? kStatusOk
                   : kCoreSignatureInvalid;
    }
};

template <std::size_t N>
class EcdsaCurve final : public CurveOfWidth<N> {
public:
    using CurveOfWidth<N>::CurveOfWidth;

    // Cheap checks on the signature come first, so a malformed one is refused before the key is
    // loaded and its table computed. A long hash is cut to fit the order: on P-256 a 48-byte hash
    // gives its first 32 bytes, while a 20-byte one is used whole.
    Status verify(EcPublicPoint key, std::span<const uint8_t> hash,
                  std::span<const uint8_t> signature, BaseTable baseTable) const override {
        const BasicGost3410Curve<N>& curve = *this->curve_;
        // The curve class calls the order of the base point q, as GOST does; in ECDSA it is n.
        const UInt<N>& n = curve.q();
        const unsigned orderBits = icrypto::bitLength(n);
        const size_t orderBytes = (orderBits + 7) / 8;
        // Each half is r or s, left-padded with zero bytes to any length.
        if (signature.size() % 2 != 0 || signature.size() < 2 * orderBytes) {
            return kCoreSignatureInvalid;
        }
        // A 144-byte signature on P-256 has halves of 72 bytes, so padding is 40 and the first 40
        // bytes of each half must be zero. Ignoring them instead would accept many encodings of
        // one signature.
        const size_t half = signature.size() / 2;
        const size_t padding = half - orderBytes;
        for (size_t i = 0; i < padding; ++i) {
            if (signature[i] != 0 || signature[half + i] != 0) {
                return kCoreSignatureInvalid;
            }
        }
        UInt<N> r = numberFromBytes<N>(signature.data() + padding, orderBytes);
        UInt<N> s = numberFromBytes<N>(signature.data() + half + padding, orderBytes);
        // Both r and s must lie in 1..n-1. Whole bytes can hold more than the order, as 66 bytes
        // do for the 521-bit one, and a zero s has no inverse for the step below.
        if (icrypto::isZeroVartime(r) || icrypto::compareVartime(r, n) >= 0 ||
            icrypto::isZeroVartime(s) || icrypto::compareVartime(s, n) >= 0) {
            return kCoreSignatureInvalid;
        }
        BasicVerificationKey<N> table;
        // Skips the unused front of the 72-byte field: 40 bytes for P-256, none for P-521.
        Status status = this->loadKey(key.x + kEcdsaFieldBytes - 8 * N,
                                      key.y + kEcdsaFieldBytes - 8 * N, kEcdsaRefusals, table);
        if (status != kStatusOk) {
            return status;
        }
        // The hash's leftmost whole bytes that fit the order's length.
        UInt<N> e = numberFromBytes<N>(hash.data(), std::min<size_t>(orderBits / 8, hash.size()));
        // A product with a value in the context's form is the plain product.
        const icrypto::BasicModContext<N>& order = curve.order();
        UInt<N> wInForm = order.inverseVartime(order.toForm(s));
        // With w the inverse of s modulo n, u1 = e·w and u2 = r·w. The signature holds when the x
        // coordinate of u1·G + u2·Q, taken modulo n, equals r.
        UInt<N> u1 = order.mul(e, wInForm);
        UInt<N> u2 = order.mul(r, wInForm);
        return curve.dualMultiplyMatches(u1, table, u2, r, baseTable == BaseTable::Shared)
                   ? kStatusOk
                   : kCoreSignatureInvalid;
    }

    // Not part of EcCurve, so callers need the concrete curve type that withEcdsaCurve hands them.
    Status derivePublicKey(const uint8_t* d, uint8_t* x, uint8_t* y) const {
        const BasicGost3410Curve<N>& curve = *this->curve_;
        UInt<N> scalar = numberFromBytes<N>(d + kEcdsaFieldBytes - 8 * N, 8 * N);
        // The scalar is secret, so both tests are computed as masks and joined without
        // short-circuiting, unlike the Vartime comparisons in verify. The result is non-zero when
        // the scalar is 0 or at least n.
        if ((icrypto::zeroMask(scalar) | ~icrypto::lessMask(scalar, curve.q())) != 0) {
            // Each return from here on first wipes the local scalar; a new exit must do the same.
            // The caller's d is left as it was.
            icrypto::wipeMemory(&scalar, sizeof(scalar));
            return kCorePrivateScalarOutOfRange;
        }
        BasicAffinePoint<N> point;
        // Fetching the base table can allocate. The outputs are written only after this block, so
        // a failure leaves x and y untouched.
        try {
            point = curve.curve().fromForm(curve.baseTable().multiply(curve.curve(), scalar));
        } catch (const std::bad_alloc&) {
            icrypto::wipeMemory(&scalar, sizeof(scalar));
            return kCoreNoMemory;
        }
        icrypto::wipeMemory(&scalar, sizeof(scalar));
        // Clears the whole 72-byte fields because the value covers only their end: on P-256, 40
        // zero bytes and then 32 of the coordinate.
        std::memset(x, 0, kEcdsaFieldBytes);
        std::memset(y, 0, kEcdsaFieldBytes);
        point.x.toBigEndian(std::span<uint8_t, 8 * N>(x + kEcdsaFieldBytes - 8 * N, 8 * N));
        point.y.toBigEndian(std::span<uint8_t, 8 * N>(y + kEcdsaFieldBytes - 8 * N, 8 * N));
        return kStatusOk;
    }
};

template <std::size_t N>
std::shared_ptr<const BasicGost3410Curve<N>> ecdsaCurveData(const icrypto::CurveHex& hex) {
    // The constructor takes p, a, b, the order q and then the base point's x and y, all as numbers
    // of the same type, so a swapped pair would still compile.
    return std::make_shared<const BasicGost3410Curve<N>>(
        icrypto::uintFromHex<N>(hex.p), icrypto::uintFromHex<N>(hex.a),
        icrypto::uintFromHex<N>(hex.b), icrypto::uintFromHex<N>(hex.q),
        icrypto::uintFromHex<N>(hex.x), icrypto::uintFromHex<N>(hex.y));
}

// Every curve of the core, made on first use and kept for the process; the
// GOST ones share pki/crypto's per-record instances with the signer.
struct CurveSet {
    std::array<std::unique_ptr<EcCurve>, 10> gost;  // sets 18..26, 31
    // Held by concrete type rather than as EcCurve, so that derivePublicKey can be reached.
    std::unique_ptr<EcdsaCurve<3>> p192v3;
    std::unique_ptr<EcdsaCurve<3>> p192;
    std::unique_ptr<EcdsaCurve<4>> p224;
    std::unique_ptr<EcdsaCurve<4>> p256;
    std::unique_ptr<EcdsaCurve<6>> p384;
    std::unique_ptr<EcdsaCurve<9>> p521;

    CurveSet() {
        // The slots are filled in set order, which gostCurveForSet relies on: the six 256-bit
        // curves take 0..5 for sets 18..23.
        for (unsigned i = 0; i < icrypto::kBuiltInCurveCount; ++i) {
            icrypto::Gost3410ECParams params(i);
            gost[i] =
                std::make_unique<GostCurve<4>>(icrypto::Gost3410Curve::forRecord(*params.record()));
        }
        // The four 512-bit curves follow in slots 6..9, for sets 24, 25, 26 and 31. The two counts
        // together must not exceed the array's ten.
        for (unsigned i = 0; i < icrypto::kBuiltIn512CurveCount; ++i) {
            icrypto::Gost3410EC512Params params(i);
            gost[icrypto::kBuiltInCurveCount + i] = std::make_unique<GostCurve<8>>(
                icrypto::Gost3410Curve512::forRecord(*params.record()));
        }
        p192v3 = std::make_unique<EcdsaCurve<3>>(ecdsaCurveData<3>(icrypto::kPrime192v3));
        p192 = std::make_unique<EcdsaCurve<3>>(ecdsaCurveData<3>(icrypto::kNistP192));
        p224 = std::make_unique<EcdsaCurve<4>>(ecdsaCurveData<4>(icrypto::kNistP224));
        p256 = std::make_unique<EcdsaCurve<4>>(ecdsaCurveData<4>(icrypto::kNistP256));
        p384 = std::make_unique<EcdsaCurve<6>>(ecdsaCurveData<6>(icrypto::kNistP384));
        p521 = std::make_unique<EcdsaCurve<9>>(ecdsaCurveData<9>(icrypto::kNistP521));
    }
};

// Null when the curves cannot be made (memory); a later call tries again.
const CurveSet* curveSet() noexcept {
    try {
        // The language has concurrent first callers wait for a single construction. If it throws,
        // the static stays unmade, which is what makes the retry possible.
        static const CurveSet curves;
        return &curves;
    } catch (...) {
        return nullptr;
    }
}

// Calls action with the ECDSA curve of the set, as its own type.
template <typename Action>
Status withEcdsaCurve(uint32_t set, Action action) {
    const CurveSet* curves = curveSet();
    if (curves == nullptr) {
        return kCoreNoMemory;
    }
    // The action is compiled once for each curve width, so callers pass a generic lambda. A
    // failure to build the curves is reported before the set number is looked at.
    switch (set) {
        case 32:
            return action(*curves->p192v3);
        case 33:
            return action(*curves->p192);
        case 34:
            return action(*curves->p224);
        case 35:
            return action(*curves->p256);
        case 36:
            return action(*curves->p384);
        case 37:
            return action(*curves->p521);
        default:
            return kCoreBadArgument;
    }
}

}  // namespace

const EcCurve* gostCurveForSet(uint32_t set) {
    const CurveSet* curves = curveSet();
    if (curves == nullptr) {
        return nullptr;
    }
    // Set 18 maps to slot 0 and 26 to slot 8. The numbering then jumps, so 31 takes slot 9 and
    // 27..30 give null.
    if (set >= 18 && set <= 26) {
        return curves->gost[set - 18].get();
    }
    return set == 31 ? curves->gost[9].get() : nullptr;
}

const EcCurve* ecdsaCurveForSet(uint32_t set) {
    const EcCurve* found = nullptr;
    if (set < kFirstEcdsaSet || set > kLastEcdsaSet) {
        return nullptr;
    }
    // The returned status is dropped: when the curves cannot be built the lambda never runs and
    // found stays null, so the caller cannot tell that from an unknown set.
    withEcdsaCurve(set, [&found](const auto& curve) {
        found = &curve;
        return kStatusOk;
    });
    return found;
}

Status ecdsaDerivePublicKey(uint32_t set, const uint8_t* d, uint8_t* x, uint8_t* y) {
    // Checked before the curves are touched; the set number itself is judged by withEcdsaCurve.
    if (d == nullptr || x == nullptr || y == nullptr) {
        return kCoreBadArgument;
    }
    return withEcdsaCurve(set, [&](const auto& curve) { return curve.derivePublicKey(d, x, y); });
}

}  // namespace kamvo
