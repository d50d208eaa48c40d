#include "pki/crypto/montgomery.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

#include "pki/crypto/mulx_rows.h"
#include "pki/crypto/secure_wipe.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace icrypto {

namespace {

using u128 = unsigned __int128;

// Limbs that are wiped when they go: the powers of a message and the
// running value of a private-key operation.
class WipedLimbs {
public:
    explicit WipedLimbs(size_t count) : limbs_(count, 0) {}
    ~WipedLimbs() { wipeMemory(limbs_.data(), limbs_.size() * sizeof(uint64_t)); }
    WipedLimbs(const WipedLimbs&) = delete;
    WipedLimbs& operator=(const WipedLimbs&) = delete;

    uint64_t* data() { return limbs_.data(); }

private:
    std::vector<uint64_t> limbs_;
};

// Big-endian bytes into count little-endian limbs; the number must fit.
void readLimbs(std::span<const uint8_t> bytes, uint64_t* limbs, size_t count) {
    std::fill(limbs, limbs + count, 0);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const size_t position = bytes.size() - 1 - i;
        limbs[position / 8] |= uint64_t{bytes[i]} << (8 * (position % 8));
    }
}

void writeBytes(const uint64_t* limbs, std::span<uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        const size_t position = bytes.size() - 1 - i;
        bytes[i] = static_cast<uint8_t>(limbs[position / 8] >> (8 * (position % 8)));
    }
}

std::span<const uint8_t> withoutLeadingZeros(std::span<const uint8_t> bytes) {
    size_t skip = 0;
    while (skip < bytes.size() && bytes[skip] == 0) {
        ++skip;
    }
    return bytes.subspan(skip);
}

// x = 2x mod m for x below m; in time that depends on x, for the public
// constants only.
void doubleModulo(uint64_t* x, const uint64_t* m, size_t count) {
    uint64_t carry = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t top = x[i] >> 63;
        x[i] = x[i] << 1 | carry;
        carry = top;
    }
    bool subtract = carry != 0;
    if (!subtract) {
        subtract = true;
        for (size_t i = count; i-- > 0;) {
            if (x[i] != m[i]) {
                subtract = x[i] > m[i];
                break;
            }
        }
    }
    if (subtract) {
        uint64_t borrow = 0;
        for (size_t i = 0; i < count; ++i) {
            const u128 difference = u128{x[i]} - m[i] - borrow;
            x[i] = static_cast<uint64_t>(difference);
            borrow = static_cast<uint64_t>(difference >> 64) & 1;
        }
    }
}

bool cpuHasMulxAdx() {
#if defined(__x86_64__) && defined(__GNUC__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    constexpr unsigned kBmi2 = 1u << 8, kAdx = 1u << 19;
    return (ebx & kBmi2) != 0 && (ebx & kAdx) != 0;
#else
    return false;
#endif
}

const CpuRoad kWidestRoad = cpuHasMulxAdx() ? CpuRoad::Vector : CpuRoad::Portable;

struct PortableRow {
    static uint64_t addRow(uint64_t* r, const uint64_t* a, size_t count, uint64_t b) {
        uint64_t carry = 0;
        for (size_t j = 0; j < count; ++j) {
            const u128 accumulator = u128{a[j]} * b + r[j] + carry;
            r[j] = static_cast<uint64_t>(accumulator);
            carry = static_cast<uint64_t>(accumulator >> 64);
        }
        return carry;
    }
};

#if defined(__x86_64__) && defined(__GNUC__)
struct MulxRow {
    static uint64_t addRow(uint64_t* r, const uint64_t* a, size_t count, uint64_t b) {
        return detail::mulxAddRow(r, a, count, b);
    }
};
#endif

// Runs f with the row of the road the products take now.
template <class F>
void onRoad(F&& f) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (cpuRoadFor(kWidestRoad) != CpuRoad::Portable) {
        f(MulxRow{});
        return;
    }
#endif
    f(PortableRow{});
}

// The fixed window of a secret exponent of this many bits: the table of
// 2^w powers against one multiplication every w squarings.
unsigned windowBits(size_t exponentBits) {
    if (exponentBits > 3000) {
        return 6;
    }
    return exponentBits > 700 ? 5 : 4;
}

// Bits [from, from + count) of the big-endian exponent, from the least
// significant end; bits past the top read as zero.
unsigned exponentBits(std::span<const uint8_t> exponent, size_t from, unsigned count) {
    unsigned value = 0;
    for (unsigned i = count; i-- > 0;) {
        const size_t bit = from + i;
        const size_t byte = bit / 8;
        const unsigned set =
            byte < exponent.size() ? (exponent[exponent.size() - 1 - byte] >> (bit % 8)) & 1 : 0;
        value = value << 1 | set;
    }
    return value;
}

}  // namespace

// Products, squares and reductions of one modulus's numbers (L limbs, in
// Montgomery form unless said otherwise) through one road's rows.
template <class Row>
class MontgomeryEngine {
public:
    explicit MontgomeryEngine(const MontgomeryModulus& modulus)
        : modulus_(modulus), limbs_(modulus.limbs_), wide_(2 * modulus.limbs_) {}

    size_t limbs() const { return limbs_; }

    // out = a·b·R^-1 mod m; out may be a or b.
    void multiply(uint64_t* out, const uint64_t* a, const uint64_t* b) {
        const size_t n = limbs_;
        uint64_t* t = wide_.data();
        std::fill(t, t + 2 * n, 0);
        for (size_t i = 0; i < n; ++i) {
            t[i + n] = Row::addRow(t + i, a, n, b[i]);
        }
        reduce(out);
    }

    // out = a²·R^-1 mod m: the products a[i]·a[j] for i < j once, doubled,
    // plus the squares; out may be a.
    void square(uint64_t* out, const uint64_t* a) {
        const size_t n = limbs_;
        uint64_t* t = wide_.data();
        std::fill(t, t + 2 * n, 0);
        for (size_t i = 0; i + 1 < n; ++i) {
            t[i + n] = Row::addRow(t + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
        }
        uint64_t carry = 0;
        uint64_t shiftedOut = 0;
        for (size_t i = 0; i < n; ++i) {
            const u128 square = u128{a[i]} * a[i];
            const uint64_t low = t[2 * i] << 1 | shiftedOut;
            const uint64_t high = t[2 * i + 1] << 1 | t[2 * i] >> 63;
            shiftedOut = t[2 * i + 1] >> 63;
            const u128 sumLow = u128{low} + static_cast<uint64_t>(square) + carry;
            const u128 sumHigh = u128{high} + static_cast<uint64_t>(square >> 64) +
                                 static_cast<uint64_t>(sumLow >> 64);
            t[2 * i] = static_cast<uint64_t>(sumLow);
            t[2 * i + 1] = static_cast<uint64_t>(sumHigh);
            carry = static_cast<uint64_t>(sumHigh >> 64);
        }
        reduce(out);
    }

    // Constant time: every entry of the table is read.
    void select(uint64_t* out, const uint64_t* table, size_t entries, unsigned index) const {
        const size_t n = limbs_;
        std::fill(out, out + n, 0);
        for (size_t e = 0; e < entries; ++e) {
            const uint64_t difference = e ^ index;
            // All ones when difference is zero.
            const uint64_t mask = ((difference | (0 - difference)) >> 63) - 1;
            const uint64_t* entry = table + e * n;
            for (size_t i = 0; i < n; ++i) {
                out[i] |= entry[i] & mask;
            }
        }
    }

    void toForm(uint64_t* out, const uint64_t* plain) {
        multiply(out, plain, modulus_.rSquared_.data());
    }

    // value·R^-1: the value itself is the product by one.
    void fromForm(uint64_t* out, const uint64_t* value) {
        const size_t n = limbs_;
        uint64_t* t = wide_.data();
        std::copy(value, value + n, t);
        std::fill(t + n, t + 2 * n, 0);
        reduce(out);
    }

    MontgomeryEngine(const MontgomeryEngine&) = delete;
    MontgomeryEngine& operator=(const MontgomeryEngine&) = delete;

private:
    // out = t·R^-1 mod m for t (2L limbs) below m·R: adds the multiples of
    // m that clear the low half, then one conditional subtraction.
    void reduce(uint64_t* out) {
        const size_t n = limbs_;
        const uint64_t* m = modulus_.modulus_.data();
        uint64_t* t = wide_.data();
        uint64_t extra = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t factor = t[i] * modulus_.minusInverse_;
            const uint64_t carry = Row::addRow(t + i, m, n, factor);
            const u128 sum = u128{t[i + n]} + carry + extra;
            t[i + n] = static_cast<uint64_t>(sum);
            extra = static_cast<uint64_t>(sum >> 64);
        }
        const uint64_t* value = t + n;
        uint64_t borrow = 0;
        for (size_t i = 0; i < n; ++i) {
            const u128 difference = u128{value[i]} - m[i] - borrow;
            out[i] = static_cast<uint64_t>(difference);
            borrow = static_cast<uint64_t>(difference >> 64) & 1;
        }
        // The value is below 2m: the difference when it carried out of L
        // limbs or m fitted under it.
        const uint64_t keepDifference = 0 - (extra | (borrow ^ 1));
        for (size_t i = 0; i < n; ++i) {
            out[i] = (out[i] & keepDifference) | (value[i] & ~keepDifference);
        }
    }

    const MontgomeryModulus& modulus_;
    size_t limbs_;
    WipedLimbs wide_;
};

namespace {

template <class Row>
void powerPublicOn(const MontgomeryModulus& modulus, const uint64_t* base,
                   std::span<const uint8_t> exponent, uint64_t* out, const uint64_t* one) {
    MontgomeryEngine<Row> engine(modulus);
    const size_t n = engine.limbs();
    std::vector<uint64_t> baseForm(n);
    std::vector<uint64_t> result(one, one + n);
    engine.toForm(baseForm.data(), base);
    const std::span<const uint8_t> e = withoutLeadingZeros(exponent);
    bool started = false;
    for (const uint8_t byte : e) {
        for (int bit = 7; bit >= 0; --bit) {
            if (started) {
                engine.square(result.data(), result.data());
            }
            if ((byte >> bit) & 1) {
                if (started) {
                    engine.multiply(result.data(), result.data(), baseForm.data());
                } else {
                    result = baseForm;
                    started = true;
                }
            }
        }
    }
    engine.fromForm(out, result.data());
}

template <class Row>
void powerSecretOn(const MontgomeryModulus& modulus, const uint64_t* base,
                   std::span<const uint8_t> exponent, uint64_t* out, const uint64_t* one) {
    MontgomeryEngine<Row> engine(modulus);
    const size_t n = engine.limbs();
    const size_t bits = 8 * exponent.size();
    const unsigned window = windowBits(bits);
    const size_t entries = size_t{1} << window;
    WipedLimbs table(entries * n);
    WipedLimbs result(n);
    WipedLimbs entry(n);
    uint64_t* powers = table.data();
    std::copy(one, one + n, powers);
    engine.toForm(powers + n, base);
    for (size_t i = 2; i < entries; ++i) {
        engine.multiply(powers + i * n, powers + (i - 1) * n, powers + n);
    }
    // The top window takes what is left over of the bits.
    size_t position = bits - bits % window;
    if (position == bits && bits > 0) {
        position -= window;
    }
    engine.select(result.data(), powers, entries, exponentBits(exponent, position, window));
    while (position > 0) {
        position -= window;
        for (unsigned i = 0; i < window; ++i) {
            engine.square(result.data(), result.data());
        }
        engine.select(entry.data(), powers, entries, exponentBits(exponent, position, window));
        engine.multiply(result.data(), result.data(), entry.data());
    }
    engine.fromForm(out, result.data());
}

}  // namespace

MontgomeryModulus::MontgomeryModulus(std::span<const uint8_t> modulus) {
    const std::span<const uint8_t> m = withoutLeadingZeros(modulus);
    if (m.empty() || (m.back() & 1) == 0 || (m.size() == 1 && m[0] < 3) ||
        m.size() > kMaxBits / 8) {
        throw std::invalid_argument("the modulus must be odd, above 2 and of at most 8192 bits");
    }
    byteLength_ = m.size();
    bytes_.assign(m.begin(), m.end());
    limbs_ = ((byteLength_ + 7) / 8 + 3) / 4 * 4;
    modulus_.assign(limbs_, 0);
    readLimbs(m, modulus_.data(), limbs_);
    // Newton's iteration doubles the correct low bits each step: 3 → 96.
    uint64_t inverse = modulus_[0];
    for (int i = 0; i < 5; ++i) {
        inverse *= 2 - modulus_[0] * inverse;
    }
    minusInverse_ = 0 - inverse;

    // R mod m: the modulus's top bit doubled up to 2^(64L).
    const size_t bitLength = 8 * (byteLength_ - 1) + (32 - __builtin_clz(m[0]));
    one_.assign(limbs_, 0);
    one_[(bitLength - 1) / 64] = uint64_t{1} << ((bitLength - 1) % 64);
    for (size_t i = bitLength - 1; i < 64 * limbs_; ++i) {
        doubleModulo(one_.data(), modulus_.data(), limbs_);
    }
    // R^2 mod m: 2^L in Montgomery form squared six times is 2^(64L) there.
    rSquared_ = one_;
    for (size_t i = 0; i < limbs_; ++i) {
        doubleModulo(rSquared_.data(), modulus_.data(), limbs_);
    }
    onRoad([this](auto row) {
        MontgomeryEngine<decltype(row)> engine(*this);
        for (int i = 0; i < 6; ++i) {
            engine.square(rSquared_.data(), rSquared_.data());
        }
    });
}

std::shared_ptr<const MontgomeryModulus> MontgomeryModulus::recent(
    std::span<const uint8_t> modulus) {
    // A few moduli: the keys a module or a certificate check meets in turn.
    constexpr size_t kKept = 8;
    static std::mutex mutex;
    static std::array<std::shared_ptr<const MontgomeryModulus>, kKept> kept;
    static size_t next = 0;
    const std::span<const uint8_t> m = withoutLeadingZeros(modulus);
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : kept) {
            if (entry != nullptr &&
                std::equal(m.begin(), m.end(), entry->bytes_.begin(), entry->bytes_.end())) {
                return entry;
            }
        }
    }
    auto made = std::make_shared<const MontgomeryModulus>(m);
    std::lock_guard<std::mutex> lock(mutex);
    kept[next] = made;
    next = (next + 1) % kKept;
    return made;
}

bool MontgomeryModulus::isAbove(std::span<const uint8_t> number) const {
    const std::span<const uint8_t> value = withoutLeadingZeros(number);
    if (value.size() != byteLength_) {
        return value.size() < byteLength_;
    }
    std::vector<uint64_t> limbs(limbs_);
    readLimbs(value, limbs.data(), limbs_);
    for (size_t i = limbs_; i-- > 0;) {
        if (limbs[i] != modulus_[i]) {
            return limbs[i] < modulus_[i];
        }
    }
    return false;
}

CpuRoad MontgomeryModulus::road() noexcept {
    return cpuRoadFor(kWidestRoad);
}

void MontgomeryModulus::powerPublic(std::span<const uint8_t> base,
                                    std::span<const uint8_t> exponent,
                                    std::span<uint8_t> out) const {
    power(base, exponent, out, false);
}

void MontgomeryModulus::powerSecret(std::span<const uint8_t> base,
                                    std::span<const uint8_t> exponent,
                                    std::span<uint8_t> out) const {
    power(base, exponent, out, true);
}

void MontgomeryModulus::power(std::span<const uint8_t> base, std::span<const uint8_t> exponent,
                              std::span<uint8_t> out, bool secret) const {
    if (!isAbove(base) || out.size() < byteLength_) {
        throw std::invalid_argument("the base must be below the modulus");
    }
    WipedLimbs value(limbs_);
    readLimbs(withoutLeadingZeros(base), value.data(), limbs_);
    onRoad([&](auto row) {
        using Row = decltype(row);
        if (secret) {
            powerSecretOn<Row>(*this, value.data(), exponent, value.data(), one_.data());
        } else {
            powerPublicOn<Row>(*this, value.data(), exponent, value.data(), one_.data());
        }
    });
    writeBytes(value.data(), out.first(byteLength_));
}

}  // namespace icrypto
