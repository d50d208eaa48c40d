#include "pki/crypto/montgomery.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

#include "pki/crypto/montgomery_ifma.h"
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

// The first limb from a 64-byte boundary on, in a vector of eight limbs more
// than it holds: the IFMA road loads whole registers.
size_t alignedOffset(const uint64_t* limbs) {
    return (64 - reinterpret_cast<uintptr_t>(limbs) % 64) % 64 / sizeof(uint64_t);
}

class AlignedLimbs {
public:
    explicit AlignedLimbs(size_t count) : limbs_(count + 8) {}

    uint64_t* data() { return limbs_.data() + alignedOffset(limbs_.data()); }

private:
    WipedLimbs limbs_;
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

// out = value - m when value + carry·2^(64·count) is at least m (it is
// below 2m), else value, in the same steps either way; out and value do
// not overlap.
void subtractOnce(uint64_t* out, const uint64_t* value, const uint64_t* m, size_t count,
                  uint64_t carry) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < count; ++i) {
        const u128 difference = u128{value[i]} - m[i] - borrow;
        out[i] = static_cast<uint64_t>(difference);
        borrow = static_cast<uint64_t>(difference >> 64) & 1;
    }
    const uint64_t keepDifference = 0 - (carry | (borrow ^ 1));
    for (size_t i = 0; i < count; ++i) {
        out[i] = (out[i] & keepDifference) | (value[i] & ~keepDifference);
    }
}

// x = 2x mod m for x below m, the same steps for every x: the constants of
// a secret prime are made with it too. scratch holds count limbs.
void doubleModulo(uint64_t* x, const uint64_t* m, size_t count, uint64_t* scratch) {
    uint64_t carry = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t top = x[i] >> 63;
        scratch[i] = x[i] << 1 | carry;
        carry = top;
    }
    subtractOnce(x, scratch, m, count, carry);
}

// Bits of a big-endian number without leading zeros.
size_t bitLengthOf(std::span<const uint8_t> number) {
    return number.empty() ? 0 : 8 * (number.size() - 1) + (32 - __builtin_clz(number[0]));
}

// The number with zeros in front up to length bytes, wiped when it goes.
WipedVector<uint8_t> paddedTo(std::span<const uint8_t> number, size_t length) {
    const std::span<const uint8_t> value = withoutLeadingZeros(number);
    if (value.size() > length) {
        throw std::invalid_argument("a number of the CRT is longer than its factor");
    }
    WipedVector<uint8_t> padded(std::vector<uint8_t>(length, 0));
    std::copy(value.begin(), value.end(), padded.values().end() - value.size());
    return padded;
}

// 2^exponent mod m into count limbs, for a modulus of bitLength bits and an
// exponent of at least bitLength - 1: its top bit doubled up.
void powerOfTwoModulo(const uint64_t* m, size_t count, size_t bitLength, size_t exponent,
                      uint64_t* out) {
    WipedLimbs scratch(count);
    std::fill(out, out + count, 0);
    out[(bitLength - 1) / 64] = uint64_t{1} << ((bitLength - 1) % 64);
    for (size_t i = bitLength - 1; i < exponent; ++i) {
        doubleModulo(out, m, count, scratch.data());
    }
}

constexpr uint64_t kDigitMask = (uint64_t{1} << 52) - 1;

// count limbs of 64 bits into lanes digits of 52 (the number must fit).
void toDigits(const uint64_t* limbs, size_t count, uint64_t* digits, size_t lanes) {
    for (size_t j = 0; j < lanes; ++j) {
        const size_t word = 52 * j / 64;
        const size_t offset = 52 * j % 64;
        uint64_t value = word < count ? limbs[word] >> offset : 0;
        if (offset > 12 && word + 1 < count) {
            value |= limbs[word + 1] << (64 - offset);
        }
        digits[j] = value & kDigitMask;
    }
}

// value - m when value is at least m (it is at most m), in place.
void subtractIfNotBelow(uint64_t* value, const uint64_t* m, size_t count) {
    WipedLimbs copy(count);
    std::copy(value, value + count, copy.data());
    subtractOnce(value, copy.data(), m, count, 0);
}

// The other way; digits past the limbs must be zero.
void fromDigits(const uint64_t* digits, size_t lanes, uint64_t* limbs, size_t count) {
    std::fill(limbs, limbs + count, 0);
    for (size_t j = 0; j < lanes; ++j) {
        const size_t word = 52 * j / 64;
        const size_t offset = 52 * j % 64;
        if (word < count) {
            limbs[word] |= digits[j] << offset;
        }
        if (offset > 12 && word + 1 < count) {
            limbs[word + 1] |= digits[j] >> (64 - offset);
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

// Asked at the first call rather than by a dynamic initialiser: another
// file's initialiser (a benchmark's registration) may ask first.
CpuRoad widestRoad() {
    static const CpuRoad road = cpuHasMulxAdx() ? CpuRoad::Vector : CpuRoad::Portable;
    return road;
}

// The CRT's pair of powers on IFMA sits above the products' mulx rows.
CpuRoad crtWidestRoad() {
    static const CpuRoad road =
        widestRoad() == CpuRoad::Vector && detail::cpuHasIfma() ? CpuRoad::Wide : widestRoad();
    return road;
}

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
    if (cpuRoadFor(widestRoad()) != CpuRoad::Portable) {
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

    // out = t·R^-1 mod m for t (count limbs, the ones past 2L zero) below
    // m·R: a number modulo another one's factor takes its residue so.
    void reduceWide(uint64_t* out, const uint64_t* wide, size_t count) {
        uint64_t* t = wide_.data();
        const size_t used = std::min(count, 2 * limbs_);
        std::copy(wide, wide + used, t);
        std::fill(t + used, t + 2 * limbs_, 0);
        reduce(out);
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
        // The value is below 2m.
        subtractOnce(out, t + n, m, n, extra);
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
    one_.assign(limbs_, 0);
    powerOfTwoModulo(modulus_.data(), limbs_, bitLengthOf(m), 64 * limbs_, one_.data());
    // R^2 mod m: 2^L in Montgomery form squared six times is 2^(64L) there.
    rSquared_ = one_;
    WipedLimbs scratch(limbs_);
    for (size_t i = 0; i < limbs_; ++i) {
        doubleModulo(rSquared_.data(), modulus_.data(), limbs_, scratch.data());
    }
    onRoad([this](auto row) {
        MontgomeryEngine<decltype(row)> engine(*this);
        for (int i = 0; i < 6; ++i) {
            engine.square(rSquared_.data(), rSquared_.data());
        }
    });
}

void MontgomeryModulus::powerOfTwo(size_t exponent, uint64_t* out) const {
    // From the nearest of R^2, R and the top bit below the exponent: at
    // most a few hundred doublings.
    const size_t bits = 64 * limbs_;
    if (exponent >= 2 * bits) {
        std::copy(rSquared_.begin(), rSquared_.end(), out);
    } else if (exponent >= bits) {
        std::copy(one_.begin(), one_.end(), out);
    } else {
        powerOfTwoModulo(modulus_.data(), limbs_, bitLengthOf(bytes_), exponent, out);
        return;
    }
    WipedLimbs scratch(limbs_);
    for (size_t i = exponent >= 2 * bits ? 2 * bits : bits; i < exponent; ++i) {
        doubleModulo(out, modulus_.data(), limbs_, scratch.data());
    }
}

void MontgomeryModulus::ifmaNumbersOf(size_t digits, uint64_t* out) const {
    const size_t lanes = detail::ifmaLanes(digits);
    WipedLimbs power(limbs_);
    toDigits(modulus_.data(), limbs_, out, lanes);
    powerOfTwo(52 * digits, power.data());
    toDigits(power.data(), limbs_, out + lanes, lanes);
    powerOfTwo(104 * digits, power.data());
    toDigits(power.data(), limbs_, out + 2 * lanes, lanes);
}

const uint64_t* MontgomeryModulus::ifmaNumbers() const {
    std::call_once(ifmaOnce_, [this] {
        // R = 2^(52D) at least four times the modulus.
        const size_t digits = (bitLengthOf(bytes_) + 2 + 51) / 52;
        if (crtWidestRoad() != CpuRoad::Wide || digits < detail::kIfmaMinDigits ||
            digits > detail::kIfmaMaxSingleDigits) {
            return;
        }
        const size_t lanes = detail::ifmaLanes(digits);
        ifma_.values().assign(3 * lanes + 8, 0);
        ifmaOffset_ = alignedOffset(ifma_.values().data());
        ifmaNumbersOf(digits, ifma_.values().data() + ifmaOffset_);
        ifmaDigits_ = digits;
    });
    return ifmaDigits_ == 0 ? nullptr : ifma_.values().data() + ifmaOffset_;
}

void MontgomeryModulus::powerOnIfma(uint64_t* value, std::span<const uint8_t> exponent,
                                    bool secret) const {
    const uint64_t* numbers = ifmaNumbers();
    const size_t digits = ifmaDigits_;
    const size_t lanes = detail::ifmaLanes(digits);
    const detail::IfmaModulus modulus{digits, numbers, minusInverse_ & kDigitMask};
    const size_t bits = 8 * exponent.size();
    const unsigned window = secret ? windowBits(bits) : 1;
    const size_t entries = size_t{1} << window;
    AlignedLimbs tables(entries * lanes);
    AlignedLimbs work(2 * lanes);
    uint64_t* table = tables.data();
    uint64_t* result = work.data();
    uint64_t* entry = work.data() + lanes;
    // Entry 0 is 1 in the form, R mod m; entry 1 the base, base·R^2·R^-1.
    uint64_t* base = table + lanes;
    toDigits(value, limbs_, base, lanes);
    detail::ifmaMultiply(modulus, base, base, numbers + 2 * lanes);
    std::copy(numbers + lanes, numbers + 2 * lanes, table);
    if (secret) {
        for (size_t i = 2; i < entries; ++i) {
            detail::ifmaMultiply(modulus, table + i * lanes, table + (i - 1) * lanes, base);
        }
        size_t position = bits - bits % window;
        if (position == bits && bits > 0) {
            position -= window;
        }
        detail::ifmaSelect(digits, result, table, entries,
                           exponentBits(exponent, position, window));
        while (position > 0) {
            position -= window;
            for (unsigned i = 0; i < window; ++i) {
                detail::ifmaMultiply(modulus, result, result, result);
            }
            detail::ifmaSelect(digits, entry, table, entries,
                               exponentBits(exponent, position, window));
            detail::ifmaMultiply(modulus, result, result, entry);
        }
    } else {
        // Square and multiply over the public exponent's bits.
        std::copy(table, table + lanes, result);
        for (const uint8_t byte : withoutLeadingZeros(exponent)) {
            for (int bit = 7; bit >= 0; --bit) {
                detail::ifmaMultiply(modulus, result, result, result);
                if ((byte >> bit) & 1) {
                    detail::ifmaMultiply(modulus, result, result, base);
                }
            }
        }
    }
    // Out of the form: the product by 1, which is at most m; m itself
    // stands for 0.
    std::fill(entry, entry + lanes, 0);
    entry[0] = 1;
    detail::ifmaMultiply(modulus, result, result, entry);
    fromDigits(result, lanes, value, limbs_);
    subtractIfNotBelow(value, modulus_.data(), limbs_);
}

MontgomeryModulus::~MontgomeryModulus() {
    wipeMemory(bytes_.data(), bytes_.size());
    for (std::vector<uint64_t>* limbs : {&modulus_, &one_, &rSquared_}) {
        wipeMemory(limbs->data(), limbs->size() * sizeof(uint64_t));
    }
    minusInverse_ = 0;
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
    return cpuRoadFor(crtWidestRoad());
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
    if (road() == CpuRoad::Wide && ifmaNumbers() != nullptr) {
        powerOnIfma(value.data(), exponent, secret);
        writeBytes(value.data(), out.first(byteLength_));
        return;
    }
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

MontgomeryCrt::MontgomeryCrt(std::span<const uint8_t> p, std::span<const uint8_t> q,
                             std::span<const uint8_t> exponentP, std::span<const uint8_t> exponentQ,
                             std::span<const uint8_t> qInverse)
    : p_(p),
      q_(q),
      exponentP_(paddedTo(exponentP, p_.byteLength_)),
      exponentQ_(paddedTo(exponentQ, q_.byteLength_)) {
    // A number below p·q is then below p·R and q·R: one reduction gives
    // its residue modulo either factor.
    if (bitLengthOf(q_.bytes_) > 64 * p_.limbs_ || bitLengthOf(p_.bytes_) > 64 * q_.limbs_) {
        throw std::invalid_argument("the factors are too far apart in length");
    }
    const size_t np = p_.limbs_;
    const size_t nq = q_.limbs_;
    qInverse_.values().assign(np, 0);
    readLimbs(paddedTo(qInverse, p_.byteLength_).values(), qInverse_.values().data(), np);
    // The product of the two factors' limbs, row by row.
    std::vector<uint64_t> product(np + nq, 0);
    for (size_t i = 0; i < nq; ++i) {
        product[i + np] =
            PortableRow::addRow(product.data() + i, p_.modulus_.data(), np, q_.modulus_[i]);
    }
    std::vector<uint8_t> productBytes(8 * (np + nq));
    writeBytes(product.data(), productBytes);
    const std::span<const uint8_t> significant = withoutLeadingZeros(productBytes);
    product_.assign(significant.begin(), significant.end());
    // q^-1·R: R^2 by q^-1 reduced once, which takes q^-1 up to R.
    onRoad([this](auto row) {
        MontgomeryEngine<decltype(row)> engine(p_);
        engine.multiply(qInverse_.values().data(), p_.rSquared_.data(), qInverse_.values().data());
    });
    // The IFMA road's numbers: R = 2^(52D) at least four times the larger
    // factor, both powers' exponents of one length.
    const size_t largest = std::max(bitLengthOf(p_.bytes_), bitLengthOf(q_.bytes_));
    const size_t digits = (largest + 2 + 51) / 52;
    if (crtWidestRoad() != CpuRoad::Wide || p_.byteLength_ != q_.byteLength_ ||
        digits < detail::kIfmaMinDigits || digits > detail::kIfmaMaxDigits) {
        return;
    }
    const size_t lanes = detail::ifmaLanes(digits);
    ifmaNumbers_.values().assign(6 * lanes + 8, 0);
    ifmaOffset_ = alignedOffset(ifmaNumbers_.values().data());
    p_.ifmaNumbersOf(digits, ifmaNumbers_.values().data() + ifmaOffset_);
    q_.ifmaNumbersOf(digits, ifmaNumbers_.values().data() + ifmaOffset_ + 3 * lanes);
    ifmaDigits_ = digits;
}

CpuRoad MontgomeryCrt::road() noexcept {
    return cpuRoadFor(crtWidestRoad());
}

const uint64_t* MontgomeryCrt::ifmaNumber(size_t index) const {
    return ifmaNumbers_.values().data() + ifmaOffset_ + index * detail::ifmaLanes(ifmaDigits_);
}

void MontgomeryCrt::power(std::span<const uint8_t> base, std::span<uint8_t> out) const {
    const std::span<const uint8_t> value = withoutLeadingZeros(base);
    // Same lengths: the byte order is the numbers' order.
    const bool below = value.size() < product_.size() ||
                       (value.size() == product_.size() &&
                        std::lexicographical_compare(value.begin(), value.end(), product_.begin(),
                                                     product_.end()));
    if (!below || out.size() < product_.size()) {
        throw std::invalid_argument("the base must be below the product of the factors");
    }
    const size_t count = p_.limbs_ + q_.limbs_;
    WipedLimbs input(count);
    WipedLimbs result(count);
    readLimbs(value, input.data(), count);
    const bool wide = ifmaDigits_ != 0 && road() == CpuRoad::Wide;
    onRoad([&](auto row) { powerOn<decltype(row)>(input.data(), result.data(), wide); });
    writeBytes(result.data(), out.first(product_.size()));
}

template <class Row>
void MontgomeryCrt::powerOn(const uint64_t* base, uint64_t* out, bool wide) const {
    const size_t np = p_.limbs_;
    const size_t nq = q_.limbs_;
    WipedLimbs residueP(np);
    WipedLimbs residueQ(nq);
    WipedLimbs joined(np);
    MontgomeryEngine<Row> engineP(p_);
    // base·R^-1 by one reduction; its product with R^2 is base mod p again.
    engineP.reduceWide(residueP.data(), base, np + nq);
    engineP.multiply(residueP.data(), residueP.data(), p_.rSquared_.data());
    {
        MontgomeryEngine<Row> engineQ(q_);
        engineQ.reduceWide(residueQ.data(), base, np + nq);
        engineQ.multiply(residueQ.data(), residueQ.data(), q_.rSquared_.data());
    }
    if (wide) {
        powersOnIfma(residueP.data(), residueQ.data());
    } else {
        powerSecretOn<Row>(p_, residueP.data(), exponentP_.values(), residueP.data(),
                           p_.one_.data());
        powerSecretOn<Row>(q_, residueQ.data(), exponentQ_.values(), residueQ.data(),
                           q_.one_.data());
    }
    // Garner: h = (m_p - m_q)·q^-1 mod p, with m_q first taken modulo p.
    engineP.reduceWide(joined.data(), residueQ.data(), nq);
    engineP.multiply(joined.data(), joined.data(), p_.rSquared_.data());
    const uint64_t* p = p_.modulus_.data();
    uint64_t borrow = 0;
    for (size_t i = 0; i < np; ++i) {
        const u128 difference = u128{residueP.data()[i]} - joined.data()[i] - borrow;
        joined.data()[i] = static_cast<uint64_t>(difference);
        borrow = static_cast<uint64_t>(difference >> 64) & 1;
    }
    const uint64_t addBack = 0 - borrow;
    uint64_t carry = 0;
    for (size_t i = 0; i < np; ++i) {
        const u128 sum = u128{joined.data()[i]} + (p[i] & addBack) + carry;
        joined.data()[i] = static_cast<uint64_t>(sum);
        carry = static_cast<uint64_t>(sum >> 64);
    }
    engineP.multiply(joined.data(), joined.data(), qInverse_.values().data());
    // m_q + h·q, below p·q.
    std::fill(out, out + np + nq, 0);
    for (size_t i = 0; i < nq; ++i) {
        out[i + np] = Row::addRow(out + i, joined.data(), np, q_.modulus_[i]);
    }
    carry = 0;
    for (size_t i = 0; i < np + nq; ++i) {
        const u128 sum = u128{out[i]} + (i < nq ? residueQ.data()[i] : 0) + carry;
        out[i] = static_cast<uint64_t>(sum);
        carry = static_cast<uint64_t>(sum >> 64);
    }
}

void MontgomeryCrt::powersOnIfma(uint64_t* residueP, uint64_t* residueQ) const {
    const size_t lanes = detail::ifmaLanes(ifmaDigits_);
    const detail::IfmaPair pair{ifmaDigits_,
                                {ifmaNumber(0), ifmaNumber(3)},
                                {p_.minusInverse_ & kDigitMask, q_.minusInverse_ & kDigitMask}};
    // The same window as the products' road takes, over exponents of one
    // length.
    const size_t bits = 8 * exponentP_.values().size();
    const unsigned window = windowBits(bits);
    const size_t entries = size_t{1} << window;
    AlignedLimbs tables(2 * entries * lanes);
    AlignedLimbs work(4 * lanes);
    uint64_t* const table[2] = {tables.data(), tables.data() + entries * lanes};
    uint64_t* const result[2] = {work.data(), work.data() + lanes};
    uint64_t* const entry[2] = {work.data() + 2 * lanes, work.data() + 3 * lanes};
    const uint64_t* const tableOf[2] = {table[0], table[1]};
    const std::vector<uint8_t>* exponent[2] = {&exponentP_.values(), &exponentQ_.values()};
    // Entry 0 is 1 in the form, R mod m; entry 1 the base, base·R^2·R^-1.
    uint64_t* const base[2] = {table[0] + lanes, table[1] + lanes};
    toDigits(residueP, p_.limbs_, base[0], lanes);
    toDigits(residueQ, q_.limbs_, base[1], lanes);
    const uint64_t* const rSquared[2] = {ifmaNumber(2), ifmaNumber(5)};
    detail::ifmaMultiplyPair(pair, base, base, rSquared);
    for (int half = 0; half < 2; ++half) {
        std::copy(ifmaNumber(3 * half + 1), ifmaNumber(3 * half + 1) + lanes, table[half]);
    }
    for (size_t i = 2; i < entries; ++i) {
        uint64_t* const next[2] = {table[0] + i * lanes, table[1] + i * lanes};
        const uint64_t* const previous[2] = {next[0] - lanes, next[1] - lanes};
        detail::ifmaMultiplyPair(pair, next, previous, base);
    }
    const uint64_t* const resultIn[2] = {result[0], result[1]};
    const uint64_t* const entryIn[2] = {entry[0], entry[1]};
    auto select = [&](size_t position, uint64_t* const* into) {
        const unsigned index[2] = {exponentBits(*exponent[0], position, window),
                                   exponentBits(*exponent[1], position, window)};
        detail::ifmaSelectPair(pair, into, tableOf, entries, index);
    };
    size_t position = bits - bits % window;
    if (position == bits && bits > 0) {
        position -= window;
    }
    select(position, result);
    while (position > 0) {
        position -= window;
        for (unsigned i = 0; i < window; ++i) {
            detail::ifmaMultiplyPair(pair, result, resultIn, resultIn);
        }
        select(position, entry);
        detail::ifmaMultiplyPair(pair, result, resultIn, entryIn);
    }
    // Out of the form: the product by 1, which is at most m; m itself
    // stands for 0.
    std::fill(entry[0], entry[0] + lanes, 0);
    entry[0][0] = 1;
    const uint64_t* const plainOne[2] = {entry[0], entry[0]};
    detail::ifmaMultiplyPair(pair, result, resultIn, plainOne);
    uint64_t* const residue[2] = {residueP, residueQ};
    const MontgomeryModulus* factor[2] = {&p_, &q_};
    for (int half = 0; half < 2; ++half) {
        const size_t count = factor[half]->limbs_;
        const uint64_t* m = factor[half]->modulus_.data();
        uint64_t* value = residue[half];
        fromDigits(result[half], lanes, value, count);
        subtractIfNotBelow(value, m, count);
    }
}

namespace detail {

bool cpuHasIfma() {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
#else
    return false;
#endif
}

}  // namespace detail

}  // namespace icrypto
