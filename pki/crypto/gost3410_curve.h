#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "pki/crypto/ec_curve.h"
#include "pki/crypto/ec_edwards.h"
#include "pki/crypto/gost3410_params.h"

namespace icrypto {

// A public point made ready for verifications: its odd multiples in the
// form the curve computes in.
template <std::size_t N>
struct BasicVerificationKey {
    BasicOddMultiples<N> weierstrass{};
    BasicEdwardsOddMultiples<N> edwards{};
    bool inEdwardsForm = false;
};

// Everything a curve-parameter record gives rise to: the field and order
// contexts, the base point and its tables. One per distinct parameter set
// for the whole process, shared by every signature context.
template <std::size_t N>
class BasicGost3410Curve {
public:
    using Number = UInt<N>;
    using Record = std::conditional_t<N == 4, Gost3410ECParamsRecord, Gost3410EC512ParamsRecord>;

    // Plain values: the field prime, the coefficients, the order of the
    // base point and the base point.
    BasicGost3410Curve(const Number& p, const Number& a, const Number& b, const Number& q,
                       const Number& x, const Number& y);
    explicit BasicGost3410Curve(const Record& record);

    // The shared instance for the record's values; made on first use under
    // a lock. Throws std::invalid_argument for a modulus that is even or 1.
    static std::shared_ptr<const BasicGost3410Curve> forRecord(const Record& record);

    const BasicCurveContext<N>& curve() const { return curve_; }
    const BasicModContext<N>& order() const { return order_; }
    const Number& p() const { return p_; }
    const Number& q() const { return q_; }
    // The base point in the field's form.
    const BasicAffinePoint<N>& base() const { return base_; }
    const BasicOddMultiples<N>& baseOddMultiples() const { return baseOddMultiples_; }
    // Built on first use: signing, key derivation and the bound verifiers
    // of the PKCS#11 module's crypto core need it.
    const BasicFixedBaseTable<N>& baseTable() const;

    // The odd multiples G, 3G, ..., 63G (signed windows of width 7) that
    // verifications use for G when asked to; built on first use.
    const std::vector<BasicAffinePoint<N>>& verificationTable() const;

    // The Edwards form the curve has, or null (see ec_edwards.h).
    const BasicEdwardsForm<N>* edwards() const { return edwards_ ? &*edwards_ : nullptr; }
    // x(k·G) in the field's form for a secret 0 < k < q, in constant time:
    // the signer's step.
    Number multiplyBaseX(const Number& k) const;

    // The odd multiples of a public point (in the field's form, on the
    // curve), in the Edwards form when the curve has one.
    BasicVerificationKey<N> prepareKey(const BasicAffinePoint<N>& point) const;

    // Whether x(z1·G + z2·Q) mod q equals r, for Q given by its odd
    // multiples: the check that closes both GOST R 34.10 and ECDSA
    // verification. Both scalars share the doublings; with useBaseTable G's
    // digits are of width 7 over verificationTable(), otherwise of width 5
    // (in the Edwards form always of width 8 over a table of its own).
    // Variable time: public values only.
    bool dualMultiplyMatches(const Number& z1, const BasicVerificationKey<N>& key, const Number& z2,
                             const Number& r, bool useBaseTable) const;

private:
    Number p_;
    Number q_;
    BasicCurveContext<N> curve_;
    BasicModContext<N> order_;
    BasicAffinePoint<N> base_;
    BasicOddMultiples<N> baseOddMultiples_;
    mutable std::once_flag baseTableOnce_;
    mutable std::unique_ptr<BasicFixedBaseTable<N>> baseTable_;
    mutable std::once_flag verificationTableOnce_;
    mutable std::vector<BasicAffinePoint<N>> verificationTable_;
    std::optional<BasicEdwardsForm<N>> edwards_;
    BasicEdwardsPoint<N> edwardsBase_{};
    mutable std::once_flag edwardsBaseTableOnce_;
    mutable std::unique_ptr<BasicEdwardsFixedBaseTable<N>> edwardsBaseTable_;
    mutable std::once_flag edwardsVerificationTableOnce_;
    mutable std::vector<BasicEdwardsAddend<N>> edwardsVerificationTable_;

    const std::vector<BasicEdwardsAddend<N>>& edwardsVerificationTable() const;
};

using Gost3410Curve = BasicGost3410Curve<4>;
using Gost3410Curve512 = BasicGost3410Curve<8>;

extern template class BasicGost3410Curve<3>;
extern template class BasicGost3410Curve<4>;
extern template class BasicGost3410Curve<6>;
extern template class BasicGost3410Curve<8>;
extern template class BasicGost3410Curve<9>;

}  // namespace icrypto
