#include "pki/crypto/gost3410_curve.h"

#include <cstring>
#include <vector>

namespace icrypto {

namespace {

bool sameValues(const Gost3410ECParamsRecord& left, const Gost3410ECParamsRecord& right) {
    return std::memcmp(left.p, right.p, sizeof(left.p)) == 0 &&
           std::memcmp(left.a, right.a, sizeof(left.a)) == 0 &&
           std::memcmp(left.b, right.b, sizeof(left.b)) == 0 &&
           std::memcmp(left.q, right.q, sizeof(left.q)) == 0 &&
           std::memcmp(left.x, right.x, sizeof(left.x)) == 0 &&
           std::memcmp(left.y, right.y, sizeof(left.y)) == 0;
}

}  // namespace

Gost3410Curve::Gost3410Curve(const Gost3410ECParamsRecord& record)
    : p_(UInt256::fromWords(record.p)),
      q_(UInt256::fromWords(record.q)),
      curve_(p_, UInt256::fromWords(record.a), UInt256::fromWords(record.b)),
      order_(q_),
      base_(curve_.toForm({UInt256::fromWords(record.x), UInt256::fromWords(record.y)})),
      baseOddMultiples_(curve_.precompute(base_)) {}

const FixedBaseTable& Gost3410Curve::baseTable() const {
    std::call_once(baseTableOnce_,
                   [this] { baseTable_ = std::make_unique<FixedBaseTable>(curve_, base_); });
    return *baseTable_;
}

std::shared_ptr<const Gost3410Curve> Gost3410Curve::forRecord(
    const Gost3410ECParamsRecord& record) {
    struct Entry {
        Gost3410ECParamsRecord record;
        std::shared_ptr<const Gost3410Curve> curve;
    };
    static std::mutex mutex;
    static std::vector<Entry> entries;

    std::lock_guard lock(mutex);
    for (const Entry& entry : entries) {
        if (sameValues(entry.record, record)) {
            return entry.curve;
        }
    }
    auto curve = std::make_shared<const Gost3410Curve>(record);
    entries.push_back({record, curve});
    return curve;
}

}  // namespace icrypto
