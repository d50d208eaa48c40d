#include "pki/crypto/mod_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pki/crypto/gost3410_params.h"
#include "pki/testing/openssl_test_support.h"

namespace icrypto {
namespace mod_context_test {

namespace {

using testing::Bn;
using testing::BnCtx;
using testing::fromBn;
using testing::randomBelow;
using testing::toBn;

// The moduli of the built-in curves: each p and each q.
std::vector<UInt256> builtInModuli() {
    std::vector<UInt256> moduli;
    for (unsigned index = 0; index < kBuiltInCurveCount; ++index) {
        Gost3410ECParams params(index);
        moduli.push_back(UInt256::fromWords(params.record()->p));
        moduli.push_back(UInt256::fromWords(params.record()->q));
    }
    return moduli;
}

TEST(ModContextOpenSslIntegration, AgreesWithBignumOnEdgeAndRandomValues) {
    BnCtx ctx(BN_CTX_new());
    for (const UInt256& modulus : builtInModuli()) {
        ModContext mod(modulus);
        Bn m = toBn(modulus);
        UInt256 mMinusOne;
        sub(mMinusOne, modulus, UInt256::fromU64(1));
        std::vector<UInt256> values{UInt256{}, UInt256::fromU64(1), mMinusOne};
        for (int i = 0; i < 40; ++i) {
            values.push_back(randomBelow(modulus));
        }
        for (size_t i = 0; i < values.size(); ++i) {
            const UInt256& a = values[i];
            const UInt256& b = values[(i * 7 + 3) % values.size()];
            Bn bnA = toBn(a);
            Bn bnB = toBn(b);
            Bn expected(BN_new());
            UInt256 formA = mod.toForm(a);
            UInt256 formB = mod.toForm(b);

            BN_mod_add(expected.get(), bnA.get(), bnB.get(), m.get(), ctx.get());
            EXPECT_EQ(mod.fromForm(mod.add(formA, formB)), fromBn(expected.get()));
            BN_mod_sub(expected.get(), bnA.get(), bnB.get(), m.get(), ctx.get());
            EXPECT_EQ(mod.fromForm(mod.sub(formA, formB)), fromBn(expected.get()));
            BN_mod_mul(expected.get(), bnA.get(), bnB.get(), m.get(), ctx.get());
            EXPECT_EQ(mod.fromForm(mod.mul(formA, formB)), fromBn(expected.get()));
            BN_mod_sqr(expected.get(), bnA.get(), m.get(), ctx.get());
            EXPECT_EQ(mod.fromForm(mod.sqr(formA)), fromBn(expected.get()));
            if (!isZeroVartime(a)) {
                BN_mod_inverse(expected.get(), bnA.get(), m.get(), ctx.get());
                EXPECT_EQ(mod.fromForm(mod.inverse(formA)), fromBn(expected.get()));
            }
        }
        // Reduction takes every 256-bit value, also those above m.
        UInt256 allOnes;
        sub(allOnes, UInt256{}, UInt256::fromU64(1));
        for (const UInt256& wide : {allOnes, modulus, randomBelow(allOnes)}) {
            Bn expected(BN_new());
            Bn bnWide = toBn(wide);
            BN_nnmod(expected.get(), bnWide.get(), m.get(), ctx.get());
            EXPECT_EQ(mod.reduce(wide), fromBn(expected.get()));
            EXPECT_EQ(mod.fromForm(mod.toForm(wide)), fromBn(expected.get()));
        }
    }
}

template <std::size_t N>
Bn bnOf(const UInt<N>& value) {
    uint8_t bytes[8 * N];
    value.toBigEndian(bytes);
    return Bn(BN_bin2bn(bytes, static_cast<int>(sizeof(bytes)), nullptr));
}

template <std::size_t N>
UInt<N> numberOf(const BIGNUM* bn) {
    uint8_t bytes[8 * N];
    BN_bn2binpad(bn, bytes, static_cast<int>(sizeof(bytes)));
    return UInt<N>::fromBigEndian(bytes);
}

template <std::size_t N>
UInt<N> numberOfHex(const char* hex) {
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, hex);
    Bn owned(bn);
    return numberOf<N>(bn);
}

// The same laws at every width the curves and GOST R 34.10-94 use, with a
// modulus shorter than its limbs where the core has one (P-521 in 9 limbs,
// the 512-bit GOST R 34.10-94 test group in 16).
template <std::size_t N>
void checkAgainstBignum(const UInt<N>& modulus, int rounds) {
    BnCtx ctx(BN_CTX_new());
    BasicModContext<N> mod(modulus);
    Bn m = bnOf(modulus);
    for (int i = 0; i < rounds; ++i) {
        Bn bnA(BN_new());
        Bn bnB(BN_new());
        BN_rand_range(bnA.get(), m.get());
        BN_rand_range(bnB.get(), m.get());
        if (i == 0) {
            BN_sub(bnA.get(), m.get(), BN_value_one());
        }
        // The inversion's edges: 1, and a power of two whose run of zero
        // bits spans whole limbs.
        if (i == 1) {
            BN_one(bnB.get());
        } else if (i == 2) {
            BN_zero(bnB.get());
            BN_set_bit(bnB.get(), BN_num_bits(m.get()) - 2);
        }
        UInt<N> formA = mod.toForm(numberOf<N>(bnA.get()));
        UInt<N> formB = mod.toForm(numberOf<N>(bnB.get()));
        Bn expected(BN_new());
        BN_mod_mul(expected.get(), bnA.get(), bnB.get(), m.get(), ctx.get());
        EXPECT_EQ(mod.fromForm(mod.mul(formA, formB)), numberOf<N>(expected.get()));
        BN_mod_sqr(expected.get(), bnA.get(), m.get(), ctx.get());
        EXPECT_EQ(mod.fromForm(mod.sqr(formA)), numberOf<N>(expected.get()));
        BN_mod_add(expected.get(), bnA.get(), bnB.get(), m.get(), ctx.get());
        EXPECT_EQ(mod.fromForm(mod.add(formA, formB)), numberOf<N>(expected.get()));
        BN_mod_sub(expected.get(), bnA.get(), bnB.get(), m.get(), ctx.get());
        EXPECT_EQ(mod.fromForm(mod.sub(formA, formB)), numberOf<N>(expected.get()));
        if (i < 3) {
            BN_mod_inverse(expected.get(), bnA.get(), m.get(), ctx.get());
            EXPECT_EQ(mod.fromForm(mod.inverse(formA)), numberOf<N>(expected.get()));
        }
        BN_mod_inverse(expected.get(), bnB.get(), m.get(), ctx.get());
        EXPECT_EQ(mod.fromForm(mod.inverseVartime(formB)), numberOf<N>(expected.get()));
    }
}

TEST(ModContextOpenSslIntegration, EveryWidthAgreesWithBignum) {
    // P-192 p and n.
    checkAgainstBignum(numberOfHex<3>("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF"), 20);
    checkAgainstBignum(numberOfHex<3>("FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831"), 20);
    // P-384 p.
    checkAgainstBignum(
        numberOfHex<6>("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF"
                       "0000000000000000FFFFFFFF"),
        20);
    // Every 512-bit GOST curve: p and q.
    for (unsigned index = 0; index < kBuiltIn512CurveCount; ++index) {
        Gost3410EC512Params params(index);
        checkAgainstBignum(UInt512::fromWords(params.record()->p), 10);
        checkAgainstBignum(UInt512::fromWords(params.record()->q), 10);
    }
    // P-521 p = 2^521 - 1 in 9 limbs.
    checkAgainstBignum(numberOfHex<9>(("1" + std::string(130, 'F')).c_str()), 10);
    // A 1024-bit GOST R 34.10-94 p (CryptoPro-A) and the 512-bit test group's
    // p in 16 limbs.
    checkAgainstBignum(
        numberOfHex<16>("B4E25EFB018E3C8B87505E2A67553C5EDC56C2914B7E4F89D23F03F03377E70A"
                        "2903489DD60E78418D3D851EDB5317C4871E40B04228C3B7902963C4B7D85D52"
                        "B9AA88F2AFDBEB28DA8869D6DF846A1D98924E925561BD69300B9DDD05D247B5"
                        "922D967CBB02671881C57D10E5EF72D3E6DAD4223DC82AA1F7D0294651A480DF"),
        5);
    checkAgainstBignum(
        numberOfHex<16>("EE8172AE8996608FB69359B89EB82A69854510E2977A4D63BC97322CE5DC3386"
                        "EA0A12B343E9190F23177539845839786BB0C345D165976EF2195EC9B1C379E3"),
        5);
}

TEST(ModContext, FoldsModuliJustBelowAPowerOfTwo) {
    Gost3410EC512Params tc26A(1);
    BasicModContext<8> folded512(UInt512::fromWords(tc26A.record()->p));
    EXPECT_EQ(folded512.form(), ReductionForm::BelowPowerOfTwo);
    EXPECT_EQ(folded512.foldConstant(), 569u);
    Gost3410EC512Params tc26B(2);
    EXPECT_EQ(BasicModContext<8>(UInt512::fromWords(tc26B.record()->p)).form(),
              ReductionForm::Montgomery);
}

TEST(ModContext, FoldsModuliJustBelowTwoTo256) {
    Gost3410ECParams cryptoProA(1);
    ModContext folded(UInt256::fromWords(cryptoProA.record()->p));
    EXPECT_EQ(folded.form(), ReductionForm::BelowPowerOfTwo);
    EXPECT_EQ(folded.foldConstant(), 617u);
    EXPECT_EQ(folded.one(), UInt256::fromU64(1));
    for (unsigned index : {0u, 2u, 3u, 4u}) {
        Gost3410ECParams params(index);
        EXPECT_EQ(ModContext(UInt256::fromWords(params.record()->p)).form(),
                  ReductionForm::Montgomery);
    }
    EXPECT_EQ(ModContext(UInt256::fromWords(cryptoProA.record()->q)).form(),
              ReductionForm::Montgomery);
}

TEST(ModContext, RefusesEvenModuli) {
    EXPECT_THROW(ModContext(UInt256::fromU64(1000)), std::invalid_argument);
    EXPECT_THROW(ModContext(UInt256::fromU64(1)), std::invalid_argument);
}

}  // namespace

}  // namespace mod_context_test
}  // namespace icrypto
