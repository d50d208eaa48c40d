#include "pki/crypto/mod_context.h"

#include <gtest/gtest.h>

#include <vector>

#include "pki/crypto/gost3410_params.h"
#include "pki/crypto/openssl_test_support.h"

namespace icrypto {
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
}  // namespace icrypto
