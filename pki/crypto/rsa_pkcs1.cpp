/*
 * Verifies RSA signatures by comparing the whole recovered block with the expected encoding,
 * rather than by parsing what the block says about itself. pkcs1v15Verify sends the signature
 * through rsaPublicOperation, then hands the result to pkcs1v15BlockMatches, which tries the
 * encodings formsOf lists for the digest kind. pkcs1v15Block goes the other way and writes the
 * first of those encodings. The DigestInfo prefixes are built at compile time and are the only
 * data these functions share.
 */
#include "pki/crypto/rsa_pkcs1.h"

#include <algorithm>
#include <array>
#include <new>

#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pki/crypto/montgomery.h"

namespace icrypto {

namespace {

// The prefix is a view into one of the constants below, or empty for a bare digest, so a form can
// be copied and returned freely. A digestLength of 0 marks an unused form.
struct DigestInfoForm {
    std::span<const uint8_t> prefix;
    size_t digestLength;
};

// Everything of a DigestInfo (RFC 8017 9.2) before the digest: SEQUENCE {
// AlgorithmIdentifier { OID, NULL or nothing }, OCTET STRING header }. All
// of it is short enough for one-byte lengths.
class DigestInfoPrefix {
public:
    consteval DigestInfoPrefix(const oid::Der& algorithm, size_t digestLength, bool withNull) {
        // The DER of the OID brings its own tag and length. For SHA-1 with NULL that gives 7 + 2 =
        // 9 (0x09) for the inner SEQUENCE and 2 + 9 + 2 + 20 = 33 (0x21) for the outer one.
        const size_t identifierLength = algorithm.size() + (withNull ? 2 : 0);
        const uint8_t head[] = {0x30, static_cast<uint8_t>(2 + identifierLength + 2 + digestLength),
                                0x30, static_cast<uint8_t>(identifierLength)};
        for (const uint8_t byte : head) {
            bytes_[size_++] = byte;
        }
        for (const uint8_t byte : algorithm) {
            bytes_[size_++] = byte;
        }
        if (withNull) {
            bytes_[size_++] = 0x05;
            bytes_[size_++] = 0x00;
        }
        bytes_[size_++] = 0x04;
        bytes_[size_++] = static_cast<uint8_t>(digestLength);
    }

    std::span<const uint8_t> bytes() const { return {bytes_, size_}; }

private:
    // The 8 bytes beyond the OID are two SEQUENCE headers, the NULL and the OCTET STRING header,
    // two bytes each.
    uint8_t bytes_[oid::Der::kCapacity + 8] = {};
    size_t size_ = 0;
};

constexpr DigestInfoPrefix kMd5Prefix{oid::Der(oid::kMd5), 16, true};
constexpr DigestInfoPrefix kSha1Prefix{oid::Der(oid::kSha1), 20, true};
constexpr DigestInfoPrefix kSha1PrefixWithoutNull{oid::Der(oid::kSha1), 20, false};
constexpr DigestInfoPrefix kSha224Prefix{oid::Der(oid::kSha224), 28, true};
constexpr DigestInfoPrefix kSha256Prefix{oid::Der(oid::kSha256), 32, true};
constexpr DigestInfoPrefix kSha384Prefix{oid::Der(oid::kSha384), 48, true};
constexpr DigestInfoPrefix kSha512Prefix{oid::Der(oid::kSha512), 64, true};

// The forms a signature of this kind may carry; the second is empty unless
// the kind has two.
std::array<DigestInfoForm, 2> formsOf(Pkcs1Digest kind, size_t bareLength) {
    switch (kind) {
        case Pkcs1Digest::bare:
            return {{{{}, bareLength}, {}}};
        case Pkcs1Digest::md5:
            return {{{kMd5Prefix.bytes(), 16}, {}}};
        case Pkcs1Digest::sha1:
            return {{{kSha1Prefix.bytes(), 20}, {kSha1PrefixWithoutNull.bytes(), 20}}};
        case Pkcs1Digest::sha224:
            return {{{kSha224Prefix.bytes(), 28}, {}}};
        case Pkcs1Digest::sha256:
            return {{{kSha256Prefix.bytes(), 32}, {}}};
        case Pkcs1Digest::sha384:
            return {{{kSha384Prefix.bytes(), 48}, {}}};
        case Pkcs1Digest::sha512:
            return {{{kSha512Prefix.bytes(), 64}, {}}};
    }
    // Reached only by a value outside the enumeration. Both forms then have length 0, so no block
    // matches and none is built.
    return {};
}

constexpr size_t kMinimumPadding = 8;

// Compares the block with the one encoding of this form, every byte, without
// leaving early: what differs says nothing through the time taken.
bool blockEquals(std::span<const uint8_t> block, const DigestInfoForm& form,
                 std::span<const uint8_t> digest) {
    const size_t k = block.size();
    const size_t tail = form.prefix.size() + digest.size();
    // SHA-1 with NULL has a tail of 15 + 20 = 35 bytes, so k must be at least 46. The test also
    // keeps the subtraction below from wrapping.
    if (digest.empty() || k < tail + 3 + kMinimumPadding) {
        return false;
    }
    // Positions are counted from the block's end, not searched for, so the padding must fill all
    // the remaining room. With k = 256 and SHA-256 (tail 19 + 32 = 51) the separator is at 204 and
    // FF must stand at 2 to 203.
    const size_t separator = k - tail - 1;
    uint8_t difference = block[0] | (block[1] ^ 0x01) | block[separator];
    for (size_t i = 2; i < separator; ++i) {
        difference |= block[i] ^ 0xFF;
    }
    for (size_t i = 0; i < form.prefix.size(); ++i) {
        difference |= block[separator + 1 + i] ^ form.prefix[i];
    }
    const size_t digestStart = separator + 1 + form.prefix.size();
    for (size_t i = 0; i < digest.size(); ++i) {
        difference |= block[digestStart + i] ^ digest[i];
    }
    return difference == 0;
}

// Returns a view into the caller's bytes, empty when they are all zero.
std::span<const uint8_t> withoutLeadingZeros(std::span<const uint8_t> bytes) {
    size_t skip = 0;
    while (skip < bytes.size() && bytes[skip] == 0) {
        ++skip;
    }
    return bytes.subspan(skip);
}

}  // namespace

bool pkcs1v15BlockMatches(std::span<const uint8_t> block, Pkcs1Digest kind,
                          std::span<const uint8_t> digest) noexcept {
    bool matches = false;
    for (const DigestInfoForm& form : formsOf(kind, digest.size())) {
        // A length of 0 skips the unused second form and also refuses an empty bare digest.
        if (form.digestLength != 0 && form.digestLength == digest.size()) {
            matches |= blockEquals(block, form, digest);
        }
    }
    return matches;
}

std::optional<std::vector<uint8_t>> pkcs1v15Block(size_t k, Pkcs1Digest kind,
                                                  std::span<const uint8_t> digest) {
    const DigestInfoForm form = formsOf(kind, digest.size())[0];
    const size_t tail = form.prefix.size() + digest.size();
    if (digest.empty() || form.digestLength != digest.size() || k < tail + 3 + kMinimumPadding) {
        return std::nullopt;
    }
    // Filled with FF first, so whatever the later writes leave untouched is the padding.
    std::vector<uint8_t> block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    const size_t separator = k - tail - 1;
    block[separator] = 0x00;
    std::copy(form.prefix.begin(), form.prefix.end(), block.begin() + separator + 1);
    std::copy(digest.begin(), digest.end(), block.end() - digest.size());
    return block;
}

std::optional<std::vector<uint8_t>> rsaPublicOperation(std::span<const uint8_t> modulus,
                                                       std::span<const uint8_t> publicExponent,
                                                       std::span<const uint8_t> signature) {
    const std::span<const uint8_t> n = withoutLeadingZeros(modulus);
    const std::span<const uint8_t> e = withoutLeadingZeros(publicExponent);
    // The tests run on the stripped numbers, so an exponent given as 00 01 counts as 1 and is
    // refused. Montgomery arithmetic needs an odd modulus.
    if (n.empty() || (n.back() & 1) == 0 || e.empty() || (e.size() == 1 && e[0] < 3) ||
        signature.size() != n.size()) {
        return std::nullopt;
    }
    // Same lengths: the byte order is the numbers' order.
    if (!std::lexicographical_compare(signature.begin(), signature.end(), n.begin(), n.end()) ||
        n.size() > MontgomeryModulus::kMaxBits / 8 || (n.size() == 1 && n[0] < 3)) {
        return std::nullopt;
    }
    // Sized by the stripped modulus, which keeps the block's leading 00 at index 0, where
    // blockEquals expects it.
    std::vector<uint8_t> block(n.size());
    MontgomeryModulus::recent(n)->powerPublic(signature, e, block);
    return block;
}

bool pkcs1v15Verify(std::span<const uint8_t> modulus, std::span<const uint8_t> publicExponent,
                    Pkcs1Digest kind, std::span<const uint8_t> digest,
                    std::span<const uint8_t> signature) noexcept {
    try {
        const auto block = rsaPublicOperation(modulus, publicExponent, signature);
        return block && pkcs1v15BlockMatches(*block, kind, digest);
    } catch (const std::bad_alloc&) {
        // The function is noexcept, so running out of memory has to become an answer, and that
        // answer is a failed check.
        return false;
    }
}

}  // namespace icrypto
