// GOST R 34.10-94 has no peer: a small signer written here with OpenSSL's
// BN arithmetic signs on every built-in group, and the public-key service
// must accept what it signs and nothing else.

#include "pkcs11-module/core/gost94_verify.h"

#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "pkcs11-module/core/gost94_groups.h"
#include "pkcs11-module/core/pkey_service.h"

namespace kamvo {
namespace gost94_verify_test {

namespace {

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// An empty input gives the number 0.
Bn bnFrom(const Bytes& bytes) {
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

Bn bnFromHex(std::string_view hex) {
    // BN_hex2bn allocates the number only when it is given a null pointer. It also needs a
    // terminated string, which a string_view does not promise, hence the copy.
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, std::string(hex).c_str());
    return Bn(bn);
}

// Pads with leading zeros to the given size, so a short r or s still fills its 32 bytes and a
// short y its 128.
Bytes bytesOf(const BIGNUM* bn, size_t size) {
    Bytes out(size);
    BN_bn2binpad(bn, out.data(), static_cast<int>(size));
    return out;
}

// y = a^x; r = (a^k mod p) mod q; s = (x·r + k·e) mod q with e = h mod q,
// 0 taken as 1.
class TestSigner {
public:
    // Draws a fresh private key for each signer, so keys and signatures differ from run to run.
    explicit TestSigner(uint32_t set) : ctx_(BN_CTX_new()) {
        const Gost94GroupHex& group = *gost94GroupHexForSet(set);
        p_ = bnFromHex(group.p);
        q_ = bnFromHex(group.q);
        a_ = bnFromHex(group.a);
        x_.reset(BN_new());
        BN_rand_range(x_.get(), q_.get());
        // The draw starts at 0, and a private key of 0 would give y = 1, which the check refuses
        // as out of range.
        BN_add_word(x_.get(), 1);
    }
    // ctx_ is a plain pointer freed here; the Bn members make the class uncopyable, so it is freed
    // once.
    ~TestSigner() { BN_CTX_free(ctx_); }

    Bytes publicKey() const {
        Bn y(BN_new());
        BN_mod_exp(y.get(), a_.get(), x_.get(), p_.get(), ctx_);
        return bytesOf(y.get(), 128);
    }

    // Takes the hash as a big-endian number, as the verifier does, and returns r and then s, 32
    // bytes each.
    Bytes sign(const Bytes& hash) const {
        Bn e(BN_new());
        BN_nnmod(e.get(), bnFrom(hash).get(), q_.get(), ctx_);
        if (BN_is_zero(e.get())) {
            BN_one(e.get());
        }
        Bn k(BN_new());
        Bn r(BN_new());
        Bn s(BN_new());
        Bn product(BN_new());
        // A zero r or s would be refused by the verifier, so the signer draws another k until
        // neither is zero.
        do {
            BN_rand_range(k.get(), q_.get());
            BN_mod_exp(r.get(), a_.get(), k.get(), p_.get(), ctx_);
            BN_nnmod(r.get(), r.get(), q_.get(), ctx_);
            BN_mod_mul(s.get(), x_.get(), r.get(), q_.get(), ctx_);
            BN_mod_mul(product.get(), k.get(), e.get(), q_.get(), ctx_);
            BN_mod_add(s.get(), s.get(), product.get(), q_.get(), ctx_);
        } while (BN_is_zero(r.get()) || BN_is_zero(s.get()));
        Bytes signature = bytesOf(r.get(), 32);
        Bytes sBytes = bytesOf(s.get(), 32);
        signature.insert(signature.end(), sBytes.begin(), sBytes.end());
        return signature;
    }

    Bytes p() const { return bytesOf(p_.get(), 128); }
    Bytes q() const { return bytesOf(q_.get(), 32); }

private:
    BN_CTX* ctx_;
    Bn p_;
    Bn q_;
    Bn a_;
    Bn x_;
};

// Goes through the public-key service rather than gost94Verify, so the service's own argument
// checks are tested too.
Status verifyThrough(const PublicKeyCheck& check, const Bytes& y, const Bytes& hash,
                     const Bytes& signature) {
    return check.verify({y, {}}, hash, signature);
}

// A big-endian number below 256: numberBytes(1, 128) is y = 1. The size must not be 0, since
// back() needs an element.
Bytes numberBytes(uint8_t low, size_t size) {
    Bytes out(size, 0);
    out.back() = low;
    return out;
}

TEST(Gost94VerifyTest, TestSignerSignaturesVerifyOnEveryGroup) {
    for (uint32_t set = 9; set <= 17; ++set) {
        SCOPED_TRACE(set);
        const Gost94Group* group = gost94GroupForSet(set);
        ASSERT_NE(group, nullptr);
        TestSigner signer(set);
        auto check = makePublicKeyCheck();
        ASSERT_EQ(check->setParams(kPkeyGost94, set), kStatusOk);
        Bytes y = signer.publicKey();
        Bytes hash(32);
        for (size_t i = 0; i < hash.size(); ++i) {
            // Wraps at 256, so each set signs another hash: set 9 starts with 279 - 256 = 23, then
            // 30.
            hash[i] = static_cast<uint8_t>(set * 31 + i * 7);
        }
        Bytes signature = signer.sign(hash);
        EXPECT_EQ(verifyThrough(*check, y, hash, signature), kStatusOk);
        Bytes changed = signature;
        // Byte 40 lies in s, which takes bytes 32..63, so r stays as signed.
        changed[40] ^= 0x04;
        EXPECT_EQ(verifyThrough(*check, y, hash, changed), kCoreSignatureInvalid);
        // This moves the hash by 2^255, which no odd prime q divides, so e differs from the signed
        // one.
        hash[0] ^= 0x80;
        EXPECT_EQ(verifyThrough(*check, y, hash, signature), kCoreSignatureInvalid);
        check.reset();
    }
}

// One group is enough here, as the range checks are the same code for every set.
TEST(Gost94VerifyTest, EdgesOfKeysHashesAndSignatures) {
    TestSigner signer(11);
    auto check = makePublicKeyCheck();
    ASSERT_EQ(check->setParams(kPkeyGost94, 11), kStatusOk);
    Bytes y = signer.publicKey();

    // A hash equal to q is taken modulo q, then as 1.
    Bytes q = signer.q();
    // Signed over the hash 1 but checked against the hash q: the two agree only if q is reduced to
    // 0 and then replaced by 1.
    Bytes overOne = signer.sign(numberBytes(1, 32));
    EXPECT_EQ(verifyThrough(*check, y, q, overOne), kStatusOk);

    // The signature is valid under the real key, so the status can come only from the key: 1, 0
    // and p lie just outside the accepted range.
    EXPECT_EQ(verifyThrough(*check, numberBytes(1, 128), q, overOne), kCoreGost94KeyOutOfRange);
    EXPECT_EQ(verifyThrough(*check, numberBytes(0, 128), q, overOne), kCoreGost94KeyOutOfRange);
    EXPECT_EQ(verifyThrough(*check, signer.p(), q, overOne), kCoreGost94KeyOutOfRange);
    Bytes pMinusOne = signer.p();
    pMinusOne.back() -= 1;  // p is odd
    // p - 1 is the largest key in range. It passes the range check and must fail on the signature
    // itself.
    EXPECT_EQ(verifyThrough(*check, pMinusOne, q, overOne), kCoreSignatureInvalid);

    // r = q with the real s: just past the largest r allowed.
    Bytes rIsQ = q;
    rIsQ.insert(rIsQ.end(), overOne.begin() + 32, overOne.end());
    EXPECT_EQ(verifyThrough(*check, y, q, rIsQ), kCoreSignatureInvalid);
    // The real r with s = 0.
    Bytes sIsZero(overOne.begin(), overOne.begin() + 32);
    sIsZero.resize(64, 0);
    EXPECT_EQ(verifyThrough(*check, y, q, sIsZero), kCoreSignatureInvalid);
    // Lengths one byte short, in the hash and then in the key, are bad arguments rather than bad
    // signatures.
    EXPECT_EQ(verifyThrough(*check, y, Bytes(31, 1), overOne), kCoreBadArgument);
    EXPECT_EQ(verifyThrough(*check, Bytes(127, 1), q, overOne), kCoreBadArgument);
    check.reset();
}

}  // namespace

}  // namespace gost94_verify_test
}  // namespace kamvo
