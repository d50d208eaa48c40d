#pragma once

#include <memory>
#include <mutex>

#include "pki/crypto/ec_curve.h"
#include "pki/crypto/gost3410_params.h"

namespace icrypto {

// Everything a curve-parameter record gives rise to: the field and order
// contexts, the base point and its tables. One per distinct parameter set
// for the whole process, shared by every signature context.
class Gost3410Curve {
public:
    explicit Gost3410Curve(const Gost3410ECParamsRecord& record);

    // The shared instance for the record's values; made on first use under
    // a lock. Throws std::invalid_argument for a modulus that is even or 1.
    static std::shared_ptr<const Gost3410Curve> forRecord(const Gost3410ECParamsRecord& record);

    const CurveContext& curve() const { return curve_; }
    const ModContext& order() const { return order_; }
    const UInt256& p() const { return p_; }
    const UInt256& q() const { return q_; }
    const OddMultiples& baseOddMultiples() const { return baseOddMultiples_; }
    // Built on first use: only signing and key derivation need it.
    const FixedBaseTable& baseTable() const;

private:
    UInt256 p_;
    UInt256 q_;
    CurveContext curve_;
    ModContext order_;
    AffinePoint base_;
    OddMultiples baseOddMultiples_;
    mutable std::once_flag baseTableOnce_;
    mutable std::unique_ptr<FixedBaseTable> baseTable_;
};

}  // namespace icrypto
