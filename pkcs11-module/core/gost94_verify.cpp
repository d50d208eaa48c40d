/*
 * Checks a signature r, s over a 32-byte hash by recomputing r from the public key.
 * gost94GroupForSet builds all nine groups on its first successful call and hands out pointers
 * into that static table, so callers borrow a group and never free it. A group holds the contexts
 * modulo p and q and the generator's odd powers, which every check on it reuses; the key's powers
 * are made anew for each check. The two exponents are then scanned in windows side by side, so
 * that both powers share one run of squarings.
 */
#include "pkcs11-module/core/gost94_verify.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "pkcs11-module/core/gost94_groups.h"
#include "pki/crypto/mod_context.h"

namespace kamvo {

using icrypto::BasicModContext;
using icrypto::UInt;

namespace {

using Residue = UInt<16>;  // modulo p, 1024 bits
using Scalar = UInt<4>;    // modulo q, 256 bits

constexpr int kWindowBits = 5;
constexpr int kOddPowers = 1 << (kWindowBits - 1);  // g, g^3, ..., g^31

using PowerTable = std::array<Residue, kOddPowers>;

// base^1, base^3, ..., base^31, base in the field's form.
PowerTable oddPowers(const BasicModContext<16>& field, const Residue& base) {
    PowerTable table;
    table[0] = base;
    // Neighbouring odd powers differ by base^2, so one squaring and 15 multiplications fill the
    // table, and entry i holds base^(2i+1).
    Residue square = field.sqr(base);
    for (int i = 1; i < kOddPowers; ++i) {
        table[i] = field.mul(table[i - 1], square);
    }
    return table;
}

// Left-to-right sliding windows over a public exponent: each window is at
// most kWindowBits long and ends in a set bit.
class WindowScan {
public:
    explicit WindowScan(const Scalar& exponent) : exponent_(exponent) {
        next(static_cast<int>(icrypto::bitLength(exponent)) - 1);
    }

    // The bit position where the current window ends (-1 when none left).
    int end() const { return end_; }
    // The current window's value (odd).
    unsigned value() const { return value_; }
    void advance() { next(end_ - 1); }

private:
    // Finds the next window at or below bit top. For exponent 22 (binary 10110) and top 4, the
    // window first reaches down to bit 0, shrinks to end at the set bit 1, and gets the value 1011
    // = 11; the next call starts at bit 0, finds no set bit and leaves end_ at -1.
    void next(int top) {
        while (top >= 0 && !icrypto::testBit(exponent_, static_cast<unsigned>(top))) {
            --top;
        }
        if (top < 0) {
            end_ = -1;
            return;
        }
        int low = std::max(top - kWindowBits + 1, 0);
        // Bit top is set and low starts no higher than top, so this loop stops at top at the
        // latest.
        while (!icrypto::testBit(exponent_, static_cast<unsigned>(low))) {
            ++low;
        }
        value_ = 0;
        for (int bit = top; bit >= low; --bit) {
            value_ =
                value_ << 1 | (icrypto::testBit(exponent_, static_cast<unsigned>(bit)) ? 1 : 0);
        }
        end_ = low;
    }

    Scalar exponent_;
    int end_ = -1;
    unsigned value_ = 0;
};

}  // namespace

class Gost94Group {
public:
    explicit Gost94Group(const Gost94GroupHex& hex)
        : p_(icrypto::uintFromHex<16>(hex.p)),
          q_(icrypto::uintFromHex<4>(hex.q)),
          field_(p_),
          order_(q_),
          wideOrder_(icrypto::resize<16>(q_)),
          a_(icrypto::uintFromHex<16>(hex.a)),
          generatorPowers_(oddPowers(field_, field_.toForm(a_))) {}

    Status verify(const uint8_t* yBytes, const uint8_t* hash, const uint8_t* signature) const {
        Residue y = Residue::fromBigEndian(std::span<const uint8_t, 128>(yBytes, 128));
        // The key is checked before the signature, so a bad key is reported as such even when r or
        // s is bad too. Only 2..p-1 passes.
        if (icrypto::compareVartime(y, Residue::fromU64(1)) <= 0 ||
            icrypto::compareVartime(y, p_) >= 0) {
            return kCoreGost94KeyOutOfRange;
        }
        Scalar r = Scalar::fromBigEndian(std::span<const uint8_t, 32>(signature, 32));
        Scalar s = Scalar::fromBigEndian(std::span<const uint8_t, 32>(signature + 32, 32));
        // Both halves must lie in 1..q-1; a value of q or more is refused, not reduced, so no
        // second encoding of the same residue is accepted.
        if (icrypto::isZeroVartime(r) || icrypto::compareVartime(r, q_) >= 0 ||
            icrypto::isZeroVartime(s) || icrypto::compareVartime(s, q_) >= 0) {
            return kCoreSignatureInvalid;
        }
        Scalar e = order_.reduce(Scalar::fromBigEndian(std::span<const uint8_t, 32>(hash, 32)));
        // Zero has no inverse modulo q, so a hash that is a multiple of q counts as 1, as it must
        // on the signing side.
        if (icrypto::isZeroVartime(e)) {
            e = Scalar::fromU64(1);
        }
        // v = e^-1; z1 = s·v, z2 = (q - r)·v (a product with a value in the
        // context's form is the plain product).
        Scalar vInForm = order_.inverseVartime(order_.toForm(e));
        Scalar z1 = order_.mul(s, vInForm);
        // With s = x·r + k·e, the exponents give a^z1 · y^z2 = a^((s - x·r)/e) = a^k, whose
        // residue modulo q is r.
        Scalar z2 = order_.mul(order_.negate(r), vInForm);
        PowerTable keyPowers = oddPowers(field_, field_.toForm(y));
        Residue u = field_.fromForm(dualPower(z1, keyPowers, z2));
        // u mod q: the Montgomery product of u with one of q's context.
        Residue reduced = wideOrder_.reduce(u);
        // The reduced value is below q and so fits 256 bits; the limbs dropped here are zero.
        return icrypto::resize<4>(reduced) == r ? kStatusOk : kCoreSignatureInvalid;
    }

private:
    // a^first · y^second in the field's form, the squarings shared.
    Residue dualPower(const Scalar& first, const PowerTable& keyPowers,
                      const Scalar& second) const {
        WindowScan scans[2] = {WindowScan(first), WindowScan(second)};
        const PowerTable* tables[2] = {&generatorPowers_, &keyPowers};
        int top = std::max(static_cast<int>(icrypto::bitLength(first)),
                           static_cast<int>(icrypto::bitLength(second))) -
                  1;
        Residue result = field_.one();
        // Both exponents are read from the same top bit. A window's power is multiplied in at the
        // bit where the window ends, and the squarings after that shift it into place: for 22,
        // g^11 enters at bit 1 and the squaring at bit 0 makes it g^22.
        for (int bit = top; bit >= 0; --bit) {
            result = field_.sqr(result);
            for (int i = 0; i < 2; ++i) {
                if (scans[i].end() == bit) {
                    // Window values are odd, so halving gives the table index: 1 goes to entry 0,
                    // 11 to entry 5, 31 to entry 15.
                    result = field_.mul(result, (*tables[i])[scans[i].value() / 2]);
                    scans[i].advance();
                }
            }
        }
        return result;
    }

    // Members are initialised in this order: the contexts need p_ and q_, and generatorPowers_
    // needs field_ and a_.
    Residue p_;
    Scalar q_;
    BasicModContext<16> field_;
    BasicModContext<4> order_;
    BasicModContext<16> wideOrder_;
    Residue a_;
    PowerTable generatorPowers_;
};

const Gost94Group* gost94GroupForSet(uint32_t set) {
    // Checked first because set - kFirstGost94Set below would wrap or run past the table for a set
    // outside it.
    if (gost94GroupHexForSet(set) == nullptr) {
        return nullptr;
    }
    try {
        // If building a group throws, the static stays uninitialised and the next call tries
        // again.
        static const std::array<std::unique_ptr<Gost94Group>, kGost94SetCount> groups = [] {
            std::array<std::unique_ptr<Gost94Group>, kGost94SetCount> made;
            for (uint32_t i = 0; i < kGost94SetCount; ++i) {
                made[i] = std::make_unique<Gost94Group>(*gost94GroupHexForSet(kFirstGost94Set + i));
            }
            return made;
        }();
        return groups[set - kFirstGost94Set].get();
    } catch (...) {
        return nullptr;
    }
}

Status gost94Verify(const Gost94Group& group, const uint8_t* y, const uint8_t* hash,
                    const uint8_t* signature) {
    return group.verify(y, hash, signature);
}

}  // namespace kamvo
