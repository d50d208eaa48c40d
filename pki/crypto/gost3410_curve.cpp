#include "pki/crypto/gost3410_curve.h"

#include "pki/crypto/p256.h"
#include "pki/crypto/secure_wipe.h"

#include <cstring>
#include <vector>

namespace icrypto {

namespace {

constexpr int kVerificationWidth = 7;
constexpr int kEdwardsVerificationWidth = 8;

template <class Record>
bool sameValues(const Record& left, const Record& right) {
    return std::memcmp(left.p, right.p, sizeof(left.p)) == 0 &&
           std::memcmp(left.a, right.a, sizeof(left.a)) == 0 &&
           std::memcmp(left.b, right.b, sizeof(left.b)) == 0 &&
           std::memcmp(left.q, right.q, sizeof(left.q)) == 0 &&
           std::memcmp(left.x, right.x, sizeof(left.x)) == 0 &&
           std::memcmp(left.y, right.y, sizeof(left.y)) == 0;
}

template <std::size_t N>
BasicOddMultiples<N> oddMultiplesOf(const BasicCurveContext<N>& curve,
                                    const BasicAffinePoint<N>& point) {
    if constexpr (N == 4) {
        if (isP256Field(curve.field())) {
            if (auto table = p256OddMultiples(curve.field(), point)) {
                return *table;
            }
        }
    }
    return curve.precompute(point);
}

// z1·G + z2·Q over G's table of the given width and Q's of width 5.
template <std::size_t N>
BasicJacobianPoint<N> dualMultiply(const BasicCurveContext<N>& curve,
                                   std::span<const BasicAffinePoint<N>> baseTable, int baseWidth,
                                   const UInt<N>& z1, const BasicOddMultiples<N>& keyTable,
                                   const UInt<N>& z2) {
    if constexpr (N == 4) {
        if (isP256Field(curve.field())) {
            return p256DualMultiply(baseTable, baseWidth, z1, keyTable, 5, z2);
        }
    }
    return ecDualMultiply(curve, baseTable, baseWidth, z1,
                          std::span<const BasicAffinePoint<N>>(keyTable), 5, z2);
}

}  // namespace

template <std::size_t N>
BasicGost3410Curve<N>::BasicGost3410Curve(const Number& p, const Number& a, const Number& b,
                                          const Number& q, const Number& x, const Number& y)
    : p_(p),
      q_(q),
      curve_(p, a, b),
      order_(q),
      base_(curve_.toForm({x, y})),
      baseOddMultiples_(curve_.precompute(base_)),
      edwards_(BasicEdwardsForm<N>::find(curve_.field(), a, b)) {
    if (edwards_ && !edwards_->fromWeierstrass(base_, edwardsBase_)) {
        edwards_.reset();
    }
}

template <std::size_t N>
BasicGost3410Curve<N>::BasicGost3410Curve(const Record& record)
    : BasicGost3410Curve(Number::fromWords(record.p), Number::fromWords(record.a),
                         Number::fromWords(record.b), Number::fromWords(record.q),
                         Number::fromWords(record.x), Number::fromWords(record.y)) {}

template <std::size_t N>
const BasicFixedBaseTable<N>& BasicGost3410Curve<N>::baseTable() const {
    std::call_once(baseTableOnce_, [this] {
        baseTable_ = std::make_unique<BasicFixedBaseTable<N>>(curve_, base_);
    });
    return *baseTable_;
}

template <std::size_t N>
std::shared_ptr<const BasicGost3410Curve<N>> BasicGost3410Curve<N>::forRecord(
    const Record& record) {
    struct Entry {
        Record record;
        std::shared_ptr<const BasicGost3410Curve> curve;
    };
    static std::mutex mutex;
    static std::vector<Entry> entries;

    std::lock_guard lock(mutex);
    for (const Entry& entry : entries) {
        if (sameValues(entry.record, record)) {
            return entry.curve;
        }
    }
    auto curve = std::make_shared<const BasicGost3410Curve>(record);
    entries.push_back({record, curve});
    return curve;
}

template <std::size_t N>
const std::vector<BasicAffinePoint<N>>& BasicGost3410Curve<N>::verificationTable() const {
    std::call_once(verificationTableOnce_, [this] {
        verificationTable_ = curve_.oddMultiples(base_, std::size_t{1} << (kVerificationWidth - 2));
    });
    // Verifications on a curve with an Edwards form use that form's own
    // table: whoever prepares the one prepares both.
    if (edwards_) {
        edwardsVerificationTable();
    }
    return verificationTable_;
}

template <std::size_t N>
const std::vector<BasicEdwardsAddend<N>>& BasicGost3410Curve<N>::edwardsVerificationTable() const {
    std::call_once(edwardsVerificationTableOnce_, [this] {
        edwardsVerificationTable_ = edwards_->oddMultiplesVartime(
            edwardsBase_, std::size_t{1} << (kEdwardsVerificationWidth - 2));
    });
    return edwardsVerificationTable_;
}

template <std::size_t N>
UInt<N> BasicGost3410Curve<N>::multiplyBaseX(const Number& k) const {
    if (edwards_) {
        std::call_once(edwardsBaseTableOnce_, [this] {
            edwardsBaseTable_ =
                std::make_unique<BasicEdwardsFixedBaseTable<N>>(*edwards_, edwardsBase_);
        });
        return edwardsBaseTable_->multiplyX(*edwards_, k);
    }
    BasicAffinePoint<N> c = baseTable().multiply(curve_, k);
    Number x = c.x;
    wipeMemory(&c, sizeof(c));
    return x;
}

template <std::size_t N>
BasicVerificationKey<N> BasicGost3410Curve<N>::prepareKey(const BasicAffinePoint<N>& point) const {
    BasicVerificationKey<N> key;
    BasicEdwardsPoint<N> image;
    if (edwards_ && edwards_->fromWeierstrass(point, image)) {
        key.edwards = edwards_->keyOddMultiples(image);
        key.inEdwardsForm = true;
    } else {
        key.weierstrass = oddMultiplesOf(curve_, point);
    }
    return key;
}

template <std::size_t N>
bool BasicGost3410Curve<N>::dualMultiplyMatches(const Number& z1,
                                                const BasicVerificationKey<N>& key,
                                                const Number& z2, const Number& r,
                                                bool useBaseTable) const {
    if (key.inEdwardsForm) {
        BasicEdwardsPoint<N> c =
            edwardsDualMultiply(*edwards_, std::span(edwardsVerificationTable()),
                                kEdwardsVerificationWidth, z1, key.edwards, z2);
        return edwards_->weierstrassXMatches(c, r, q_, p_);
    }
    using Table = std::span<const BasicAffinePoint<N>>;
    const BasicOddMultiples<N>& keyTable = key.weierstrass;
    BasicJacobianPoint<N> c =
        useBaseTable
            ? dualMultiply(curve_, Table(verificationTable()), kVerificationWidth, z1, keyTable, z2)
            : dualMultiply(curve_, Table(baseOddMultiples_), 5, z1, keyTable, z2);
    if (curve_.isInfinity(c)) {
        return false;
    }
    // x(C) = X/Z^2 is below p, so x(C) mod q = r means x(C) is r, r + q,
    // r + 2q, ... (more than two of them on a curve with a cofactor, or
    // with an order above p); X = x·Z^2 is checked for each below p, which
    // needs no inversion.
    const BasicModContext<N>& field = curve_.field();
    Number zz = field.sqr(c.z);
    Number candidate = r;
    for (;;) {
        if (compareVartime(candidate, p_) >= 0) {
            return false;
        }
        if (field.mul(field.toForm(candidate), zz) == c.x) {
            return true;
        }
        if (add(candidate, candidate, q_) != 0) {
            return false;
        }
    }
}

template class BasicGost3410Curve<3>;
template class BasicGost3410Curve<4>;
template class BasicGost3410Curve<6>;
template class BasicGost3410Curve<8>;
template class BasicGost3410Curve<9>;

}  // namespace icrypto
