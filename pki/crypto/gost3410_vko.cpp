#include "pki/crypto/gost3410_vko.h"

#include <algorithm>
#include <span>

#include "pki/crypto/ec_curve.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3410_curve.h"
#include "pki/crypto/gost3411.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/secure_wipe.h"

namespace icrypto {

namespace {

constexpr size_t kHalf = 32;

UInt256 numberOf(const uint8_t* bytes) {
    return UInt256::fromBigEndian(std::span<const uint8_t, kHalf>(bytes, kHalf));
}

// The coordinate least significant byte first.
void appendLittleEndian(const UInt256& value, Bytes& out) {
    uint8_t bytes[kHalf];
    value.toBigEndian(std::span<uint8_t, kHalf>(bytes, kHalf));
    out.insert(out.end(), std::rbegin(bytes), std::rend(bytes));
}

}  // namespace

Bytes gostVko2001(const Gost3410ECParams& params, const Bytes& privateKey, const Bytes& publicKey,
                  const Bytes& ukm) {
    if (publicKey.size() != 2 * kHalf || ukm.size() != 8) {
        throw Gost3410VerifyError();
    }
    if (privateKey.size() != kHalf) {
        throw InvalidPassword();
    }
    const auto curve = Gost3410Curve::forRecord(*params.record());
    AffinePoint point;
    if (gost3410LoadPublicPoint(*curve, publicKey.data(), publicKey.data() + kHalf, point) != kOk) {
        throw Gost3410VerifyError();
    }
    UInt256 d = numberOf(privateKey.data());
    if ((zeroMask(d) | ~lessMask(d, curve->q())) != 0) {
        wipeMemory(&d, sizeof d);
        throw InvalidPassword();
    }
    uint64_t ukmValue = 0;
    for (size_t i = 0; i < ukm.size(); ++i) {
        ukmValue |= uint64_t{ukm[i]} << (8 * i);
    }
    // A zero UKM counts as one, as in the GOST key-agreement profiles.
    const UInt256 u = UInt256::fromU64(ukmValue == 0 ? 1 : ukmValue);
    const auto& order = curve->order();
    UInt256 k = order.fromForm(order.mul(order.toForm(d), order.toForm(u)));
    wipeMemory(&d, sizeof d);
    // The peer's point takes the place of the base: the fixed-window table
    // multiplies by the secret scalar in constant time.
    const FixedBaseTable table(curve->curve(), point);
    const AffinePoint shared = curve->curve().fromForm(table.multiply(curve->curve(), k));
    wipeMemory(&k, sizeof k);
    Bytes agreed;
    appendLittleEndian(shared.x, agreed);
    appendLittleEndian(shared.y, agreed);
    const Gost28147 cipher(kSboxHashCryptoPro);
    Gost3411 hash(cipher, Bytes(kHalf, 0));
    hash.update(agreed);
    wipeMemory(agreed.data(), agreed.size());
    return hash.final(false);
}

}  // namespace icrypto
