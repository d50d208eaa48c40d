#include "pkcs11-module/core/ec_verify.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3410_curve.h"
#include "pki/crypto/gost3410_params.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/secure_wipe.h"

namespace kamvo {

namespace {

using icrypto::BasicAffinePoint;
using icrypto::BasicGost3410Curve;
using icrypto::BasicVerificationKey;
using icrypto::UInt;

struct CurveHex {
    std::string_view p, a, b, n, x, y;
};

// FIPS 186-4 and ANSI X9.62 values, in set order 32..37; each value in 16N
// hex digits for a curve of N limbs (P-224 and P-521 with leading zeros).
constexpr CurveHex kEcdsaCurves[] = {
    // prime192v3 (ANSI X9.62)
    {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC",
     "22123DC2395A05CAA7423DAECCC94760A7D462256BD56916",
     "FFFFFFFFFFFFFFFFFFFFFFFF7A62D031C83F4294F640EC13",
     "7D29778100C65A1DA1783716588DCE2B8B4AEE8E228F1896",
     "38A90F22637337334B49DCB66A6DC8F9978ACA7648A943B0"},
    // prime192v1 (NIST P-192)
    {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC",
     "64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1",
     "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831",
     "188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012",
     "07192B95FFC8DA78631011ED6B24CDD573F977A11E794811"},
    // secp224r1 (NIST P-224)
    {"00000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
     "00000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
     "00000000B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
     "00000000FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D",
     "00000000B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
     "00000000BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34"},
    // prime256v1 (NIST P-256)
    {"FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5"},
    // secp384r1 (NIST P-384)
    {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"
     "FFFFFFFF0000000000000000FFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"
     "FFFFFFFF0000000000000000FFFFFFFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875A"
     "C656398D8A2ED19D2A85C8EDD3EC2AEF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF"
     "581A0DB248B0A77AECEC196ACCC52973",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A38"
     "5502F25DBF55296C3A545E3872760AB7",
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C0"
     "0A60B1CE1D7E819D7A431D7C90EA0E5F"},
    // secp521r1 (NIST P-521)
    {"00000000000001FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFF",
     "00000000000001FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFC",
     "0000000000000051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3"
     "B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573DF883D2C34F1"
     "EF451FD46B503F00",
     "00000000000001FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB5C9B8899C47AE"
     "BB6FB71E91386409",
     "00000000000000C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521"
     "F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B3C1856A429B"
     "F97E7E31C2E5BD66",
     "000000000000011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B4468"
     "17AFBD17273E662C97EE72995EF42640C550B9013FAD0761353C7086A272C240"
     "88BE94769FD16650"},
};

constexpr uint32_t kFirstEcdsaSet = 32;
constexpr uint32_t kLastEcdsaSet = 37;

// A number from the last `length` bytes given (length at most 8N).
template <std::size_t N>
UInt<N> numberFromBytes(const uint8_t* bytes, std::size_t length) {
    uint8_t padded[8 * N] = {};
    std::memcpy(padded + 8 * N - length, bytes, length);
    return UInt<N>::fromBigEndian(padded);
}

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
            return kCoreOk;
        case icrypto::kPublicKeyXOutOfRange:
            return refusals.xOutOfRange;
        case icrypto::kPublicKeyYOutOfRange:
            return refusals.yOutOfRange;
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

    size_t coordinateBytes() const override { return 8 * N; }

    Status prepareBaseTable() const override {
        try {
            curve_->verificationTable();
        } catch (const std::bad_alloc&) {
            return kCoreNoMemory;
        }
        return kCoreOk;
    }

protected:
    // Loads the point and its odd multiples; the key's refusal otherwise.
    Status loadKey(const uint8_t* x, const uint8_t* y, const KeyRefusals& refusals,
                   BasicVerificationKey<N>& table) const {
        BasicAffinePoint<N> point;
        int code = icrypto::gost3410LoadPublicPoint(*curve_, x, y, point);
        if (code != icrypto::kOk) {
            return keyStatus(code, refusals);
        }
        table = curve_->prepareKey(point);
        return kCoreOk;
    }

    std::shared_ptr<const BasicGost3410Curve<N>> curve_;
};

template <std::size_t N>
class GostCurve final : public CurveOfWidth<N> {
public:
    using CurveOfWidth<N>::CurveOfWidth;

    Status verify(EcPublicPoint key, std::span<const uint8_t> hash,
                  std::span<const uint8_t> signature, BaseTable baseTable) const override {
        if (hash.size() != 8 * N || signature.size() != 16 * N) {
            return kCoreBadArgument;
        }
        BasicVerificationKey<N> table;
        Status status = this->loadKey(key.x, key.y, kGostRefusals, table);
        if (status != kCoreOk) {
            return status;
        }
        return icrypto::gost3410VerifyWith(*this->curve_, table, hash.data(), signature.data(),
                                           baseTable == BaseTable::Shared) == icrypto::kOk
                   ? kCoreOk
                   : kCoreSignatureInvalid;
    }
};

template <std::size_t N>
class EcdsaCurve final : public CurveOfWidth<N> {
public:
    using CurveOfWidth<N>::CurveOfWidth;

    Status verify(EcPublicPoint key, std::span<const uint8_t> hash,
                  std::span<const uint8_t> signature, BaseTable baseTable) const override {
        const BasicGost3410Curve<N>& curve = *this->curve_;
        const UInt<N>& n = curve.q();
        const unsigned orderBits = icrypto::bitLength(n);
        const size_t orderBytes = (orderBits + 7) / 8;
        // Each half is r or s, left-padded with zero bytes to any length.
        if (signature.size() % 2 != 0 || signature.size() < 2 * orderBytes) {
            return kCoreSignatureInvalid;
        }
        const size_t half = signature.size() / 2;
        const size_t padding = half - orderBytes;
        for (size_t i = 0; i < padding; ++i) {
            if (signature[i] != 0 || signature[half + i] != 0) {
                return kCoreSignatureInvalid;
            }
        }
        UInt<N> r = numberFromBytes<N>(signature.data() + padding, orderBytes);
        UInt<N> s = numberFromBytes<N>(signature.data() + half + padding, orderBytes);
        if (icrypto::isZeroVartime(r) || icrypto::compareVartime(r, n) >= 0 ||
            icrypto::isZeroVartime(s) || icrypto::compareVartime(s, n) >= 0) {
            return kCoreSignatureInvalid;
        }
        BasicVerificationKey<N> table;
        Status status = this->loadKey(key.x + kEcdsaFieldBytes - 8 * N,
                                      key.y + kEcdsaFieldBytes - 8 * N, kEcdsaRefusals, table);
        if (status != kCoreOk) {
            return status;
        }
        // The hash's leftmost whole bytes that fit the order's length.
        UInt<N> e = numberFromBytes<N>(hash.data(), std::min<size_t>(orderBits / 8, hash.size()));
        // A product with a value in the context's form is the plain product.
        const icrypto::BasicModContext<N>& order = curve.order();
        UInt<N> wInForm = order.inverseVartime(order.toForm(s));
        UInt<N> u1 = order.mul(e, wInForm);
        UInt<N> u2 = order.mul(r, wInForm);
        return curve.dualMultiplyMatches(u1, table, u2, r, baseTable == BaseTable::Shared)
                   ? kCoreOk
                   : kCoreSignatureInvalid;
    }

    Status derivePublicKey(const uint8_t* d, uint8_t* x, uint8_t* y) const {
        const BasicGost3410Curve<N>& curve = *this->curve_;
        UInt<N> scalar = numberFromBytes<N>(d + kEcdsaFieldBytes - 8 * N, 8 * N);
        if ((icrypto::zeroMask(scalar) | ~icrypto::lessMask(scalar, curve.q())) != 0) {
            icrypto::wipeMemory(&scalar, sizeof(scalar));
            return kCorePrivateScalarOutOfRange;
        }
        BasicAffinePoint<N> point;
        try {
            point = curve.curve().fromForm(curve.baseTable().multiply(curve.curve(), scalar));
        } catch (const std::bad_alloc&) {
            icrypto::wipeMemory(&scalar, sizeof(scalar));
            return kCoreNoMemory;
        }
        icrypto::wipeMemory(&scalar, sizeof(scalar));
        std::memset(x, 0, kEcdsaFieldBytes);
        std::memset(y, 0, kEcdsaFieldBytes);
        point.x.toBigEndian(std::span<uint8_t, 8 * N>(x + kEcdsaFieldBytes - 8 * N, 8 * N));
        point.y.toBigEndian(std::span<uint8_t, 8 * N>(y + kEcdsaFieldBytes - 8 * N, 8 * N));
        return kCoreOk;
    }
};

template <std::size_t N>
std::shared_ptr<const BasicGost3410Curve<N>> ecdsaCurveData(const CurveHex& hex) {
    return std::make_shared<const BasicGost3410Curve<N>>(
        icrypto::uintFromHex<N>(hex.p), icrypto::uintFromHex<N>(hex.a),
        icrypto::uintFromHex<N>(hex.b), icrypto::uintFromHex<N>(hex.n),
        icrypto::uintFromHex<N>(hex.x), icrypto::uintFromHex<N>(hex.y));
}

// Every curve of the core, made on first use and kept for the process; the
// GOST ones share pki/crypto's per-record instances with the signer.
struct CurveSet {
    std::array<std::unique_ptr<EcCurve>, 10> gost;  // sets 18..26, 31
    std::unique_ptr<EcdsaCurve<3>> p192v3;
    std::unique_ptr<EcdsaCurve<3>> p192;
    std::unique_ptr<EcdsaCurve<4>> p224;
    std::unique_ptr<EcdsaCurve<4>> p256;
    std::unique_ptr<EcdsaCurve<6>> p384;
    std::unique_ptr<EcdsaCurve<9>> p521;

    CurveSet() {
        for (unsigned i = 0; i < icrypto::kBuiltInCurveCount; ++i) {
            icrypto::Gost3410ECParams params(i);
            gost[i] =
                std::make_unique<GostCurve<4>>(icrypto::Gost3410Curve::forRecord(*params.record()));
        }
        for (unsigned i = 0; i < icrypto::kBuiltIn512CurveCount; ++i) {
            icrypto::Gost3410EC512Params params(i);
            gost[icrypto::kBuiltInCurveCount + i] = std::make_unique<GostCurve<8>>(
                icrypto::Gost3410Curve512::forRecord(*params.record()));
        }
        p192v3 = std::make_unique<EcdsaCurve<3>>(ecdsaCurveData<3>(kEcdsaCurves[0]));
        p192 = std::make_unique<EcdsaCurve<3>>(ecdsaCurveData<3>(kEcdsaCurves[1]));
        p224 = std::make_unique<EcdsaCurve<4>>(ecdsaCurveData<4>(kEcdsaCurves[2]));
        p256 = std::make_unique<EcdsaCurve<4>>(ecdsaCurveData<4>(kEcdsaCurves[3]));
        p384 = std::make_unique<EcdsaCurve<6>>(ecdsaCurveData<6>(kEcdsaCurves[4]));
        p521 = std::make_unique<EcdsaCurve<9>>(ecdsaCurveData<9>(kEcdsaCurves[5]));
    }
};

// Null when the curves cannot be made (memory); a later call tries again.
const CurveSet* curveSet() noexcept {
    try {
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
    withEcdsaCurve(set, [&found](const auto& curve) {
        found = &curve;
        return kCoreOk;
    });
    return found;
}

Status ecdsaDerivePublicKey(uint32_t set, const uint8_t* d, uint8_t* x, uint8_t* y) {
    if (d == nullptr || x == nullptr || y == nullptr) {
        return kCoreBadArgument;
    }
    return withEcdsaCurve(set, [&](const auto& curve) { return curve.derivePublicKey(d, x, y); });
}

}  // namespace kamvo
