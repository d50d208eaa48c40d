#pragma once

#include <optional>
#include <span>

#include "pki/crypto/ec_curve.h"

// NIST P-256 has the one prime of the curves here whose Montgomery
// reduction needs a single product per limb (p = 2^256 - 2^224 + 2^192 +
// 2^96 - 1, and -1/p mod 2^64 = 1). Verifications on it spend nearly all
// their time in field products, so they get this arithmetic of their own,
// inlined into the point formulas, in the same Montgomery form (R = 2^256)
// as the curve's field context: points and tables pass unchanged.
namespace icrypto {

// Whether the field is P-256's in that form.
bool isP256Field(const BasicModContext<4>& field);

// P, 3P, ..., 15P of a public point in the field's form, affine; nothing
// when one of them is infinity (never for a point of the curve's group).
std::optional<BasicOddMultiples<4>> p256OddMultiples(const BasicModContext<4>& field,
                                                     const BasicAffinePoint<4>& point);

// first·T1 + second·T2 as ecDualMultiply computes it on P-256 (tables of
// 2^(width-2) affine odd multiples, an empty span skips its scalar), with
// the same result. Variable time: for public scalars and points only.
BasicJacobianPoint<4> p256DualMultiply(std::span<const BasicAffinePoint<4>> firstTable,
                                       int firstWidth, const UInt<4>& first,
                                       std::span<const BasicAffinePoint<4>> secondTable,
                                       int secondWidth, const UInt<4>& second);

}  // namespace icrypto
