#include "pki/crypto/gost3410_vko.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "pki/crypto/ec_curve.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3410_curve.h"
#include "pki/crypto/gost3411.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/secure_wipe.h"
#include "pki/crypto/streebog.h"

namespace icrypto {

namespace {

constexpr std::size_t kMaxUkm2012 = 16;

// The coordinate least significant byte first.
template <std::size_t N>
void appendLittleEndian(const UInt<N>& value, Bytes& out) {
    uint8_t bytes[UInt<N>::kBytes];
    value.toBigEndian(std::span<uint8_t, UInt<N>::kBytes>(bytes, UInt<N>::kBytes));
    out.insert(out.end(), std::rbegin(bytes), std::rend(bytes));
}

// The UKM as a number, least significant byte first; zero counts as one.
template <std::size_t N>
UInt<N> ukmNumber(const Bytes& ukm) {
    UInt<N> value{};
    for (std::size_t i = 0; i < ukm.size(); ++i) {
        value.limb[i / 8] |= uint64_t{ukm[i]} << (8 * (i % 8));
    }
    return zeroMask(value) != 0 ? UInt<N>::fromU64(1) : value;
}

template <std::size_t N>
double approximately(const UInt<N>& value) {
    double result = 0;
    for (std::size_t i = N; i-- > 0;) {
        result = result * 0x1p64 + static_cast<double>(value.limb[i]);
    }
    return result;
}

// The cofactor m/q of the curve: the group has p + 1 - t points with
// |t| <= 2·sqrt(p), so p/q rounds to it (1 or 4 for the GOST curves).
template <std::size_t N>
uint64_t cofactorOf(const BasicGost3410Curve<N>& curve) {
    return static_cast<uint64_t>(std::llround(approximately(curve.p()) / approximately(curve.q())));
}

// The point ((m/q·UKM·d) mod q)·Q, X then Y each least significant byte
// first.
template <std::size_t N>
Bytes agreedPoint(const BasicGost3410Curve<N>& curve, const Bytes& privateKey,
                  const Bytes& publicKey, const UInt<N>& ukm) {
    constexpr std::size_t kSize = UInt<N>::kBytes;
    if (publicKey.size() != 2 * kSize) {
        throw Gost3410VerifyError();
    }
    if (privateKey.size() != kSize) {
        throw InvalidPassword();
    }
    BasicAffinePoint<N> point;
    if (gost3410LoadPublicPoint(curve, publicKey.data(), publicKey.data() + kSize, point) != kOk) {
        throw Gost3410VerifyError();
    }
    UInt<N> d = UInt<N>::fromBigEndian(std::span<const uint8_t, kSize>(privateKey.data(), kSize));
    if ((zeroMask(d) | ~lessMask(d, curve.q())) != 0) {
        wipeMemory(&d, sizeof d);
        throw InvalidPassword();
    }
    const auto& order = curve.order();
    UInt<N> k = order.mul(order.mul(order.toForm(d), order.toForm(ukm)),
                          order.toForm(UInt<N>::fromU64(cofactorOf(curve))));
    k = order.fromForm(k);
    wipeMemory(&d, sizeof d);
    // The peer's point takes the place of the base: the fixed-window table
    // multiplies by the secret scalar in constant time.
    const BasicFixedBaseTable<N> table(curve.curve(), point);
    const BasicAffinePoint<N> shared = curve.curve().fromForm(table.multiply(curve.curve(), k));
    wipeMemory(&k, sizeof k);
    Bytes agreed;
    appendLittleEndian(shared.x, agreed);
    appendLittleEndian(shared.y, agreed);
    return agreed;
}

template <std::size_t N>
Bytes vko2012(const BasicGost3410Curve<N>& curve, const Bytes& privateKey, const Bytes& publicKey,
              const Bytes& ukm, std::size_t hashSize) {
    if (ukm.empty() || ukm.size() > kMaxUkm2012 ||
        (hashSize != kStreebog256Size && hashSize != kStreebog512Size)) {
        throw Gost3410VerifyError();
    }
    Bytes agreed = agreedPoint(curve, privateKey, publicKey, ukmNumber<N>(ukm));
    Bytes kek = streebogDigest(hashSize, agreed);
    wipeMemory(agreed.data(), agreed.size());
    return kek;
}

}  // namespace

Bytes gostVko2001(const Gost3410ECParams& params, const Bytes& privateKey, const Bytes& publicKey,
                  const Bytes& ukm) {
    if (ukm.size() != 8) {
        throw Gost3410VerifyError();
    }
    const auto curve = Gost3410Curve::forRecord(*params.record());
    Bytes agreed = agreedPoint(*curve, privateKey, publicKey, ukmNumber<4>(ukm));
    const Gost28147 cipher(kSboxHashCryptoPro);
    Gost3411 hash(cipher, Bytes(32, 0));
    hash.update(agreed);
    wipeMemory(agreed.data(), agreed.size());
    return hash.final(false);
}

Bytes gostVko2012(const Gost3410ECParams& params, const Bytes& privateKey, const Bytes& publicKey,
                  const Bytes& ukm, std::size_t hashSize) {
    return vko2012(*Gost3410Curve::forRecord(*params.record()), privateKey, publicKey, ukm,
                   hashSize);
}

Bytes gostVko2012(const Gost3410EC512Params& params, const Bytes& privateKey,
                  const Bytes& publicKey, const Bytes& ukm, std::size_t hashSize) {
    return vko2012(*Gost3410Curve512::forRecord(*params.record()), privateKey, publicKey, ukm,
                   hashSize);
}

}  // namespace icrypto
