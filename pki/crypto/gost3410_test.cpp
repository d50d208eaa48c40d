#include "pki/crypto/gost3410.h"

#include <gtest/gtest.h>

#include <cstring>

#include "pki/crypto/icrypto_errors.h"
#include "pki/testing/gost3410_test_support.h"

namespace icrypto {
namespace gost3410_test {

namespace {

using testing::hexBytes;
using testing::hexNumber;
using testing::numberBytes;
using testing::ScriptedRandom;

// The signature example of GOST R 34.10-2001 (RFC 5832, section 7) on the
// test parameter set.
const Bytes kExampleKey =
    hexBytes("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28");
const Bytes kExampleQx =
    hexBytes("7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B");
const Bytes kExampleQy =
    hexBytes("26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA");
const Bytes kExampleDigest =
    hexBytes("2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5");
const Bytes kExampleNonce =
    hexBytes("77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3");
const Bytes kExampleSignature = hexBytes(
    "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493"
    "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40");

Bytes concat(const Bytes& left, const Bytes& right) {
    Bytes out = left;
    out.insert(out.end(), right.begin(), right.end());
    return out;
}

UInt256 orderOf(const Gost3410ECParams& params) {
    return UInt256::fromWords(params.record()->q);
}

TEST(Gost3410ECParams, BuiltInRecordsByLowByteOfIndex) {
    Gost3410ECParams p256(4);
    EXPECT_EQ(UInt256::fromWords(p256.record()->p),
              hexNumber("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"));
    EXPECT_EQ(p256.record()->ready, 1u);
    Gost3410ECParams wrapped(260);
    EXPECT_EQ(std::memcmp(wrapped.record(), p256.record(), sizeof(Gost3410ECParamsRecord)), 0);
    Gost3410ECParams cryptoProA(1);
    EXPECT_EQ(UInt256::fromWords(cryptoProA.record()->b), UInt256::fromU64(0xA6));
    EXPECT_THROW(Gost3410ECParams{kBuiltInCurveCount}, Gost3410ECParamsUnknown);
    EXPECT_THROW(Gost3410ECParams(255), Gost3410ECParamsUnknown);
}

TEST(Gost3410ECParams, EveryRecordIsAPointOfOrderQ) {
    for (unsigned index = 0; index < kBuiltInCurveCount; ++index) {
        SCOPED_TRACE(index);
        Gost3410ECParams params(index);
        auto curve = Gost3410Curve::forRecord(*params.record());
        const OddMultiples& table = curve->baseOddMultiples();
        EXPECT_TRUE(curve->curve().isOnCurve(table[0]));
        AffinePoint atOrder = ecMulTables(curve->curve(), &table, curve->q(), nullptr, {});
        EXPECT_EQ(atOrder, AffinePoint{});
    }
}

TEST(Gost3410PublicKey, PublishedExampleAndBounds) {
    Gost3410ECParams params(0);
    Gost3410PublicKeyXY key = gost3410PublicKey(params, kExampleKey);
    EXPECT_EQ(key.x, kExampleQx);
    EXPECT_EQ(key.y, kExampleQy);

    Gost3410ECParams cryptoProA(1);
    Gost3410PublicKeyXY base = gost3410PublicKey(cryptoProA, numberBytes(UInt256::fromU64(1)));
    EXPECT_EQ(base.x, numberBytes(UInt256::fromWords(cryptoProA.record()->x)));
    EXPECT_EQ(base.y, numberBytes(UInt256::fromWords(cryptoProA.record()->y)));

    UInt256 q = orderOf(cryptoProA);
    UInt256 qPlusOne;
    add(qPlusOne, q, UInt256::fromU64(1));
    for (const Bytes& bad :
         {numberBytes({}), numberBytes(q), numberBytes(qPlusOne), Bytes(31, 1)}) {
        EXPECT_THROW(gost3410PublicKey(cryptoProA, bad), InvalidPassword);
    }
}

TEST(Gost3410Signature, PublishedExampleWithFixedNonce) {
    Gost3410ECParams params(0);
    ScriptedRandom random;
    random.queue(kExampleNonce);
    Gost3410Signature signer(params, kExampleKey, random);
    EXPECT_EQ(signer.sign(kExampleDigest), kExampleSignature);

    Gost3410Signature verifier(params, concat(kExampleQx, kExampleQy));
    EXPECT_TRUE(verifier.verify(kExampleDigest, kExampleSignature));
}

TEST(Gost3410Signature, SignsWithTheLibraryGenerator) {
    Gost3410ECParams params(1);
    Prng prng;
    Bytes key = prng.generate(32);
    key[0] &= 0x7F;
    Gost3410PublicKeyXY publicKey = gost3410PublicKey(params, key);
    Gost3410Signature signer(params, key, prng);
    Gost3410Signature verifier(params, concat(publicKey.x, publicKey.y));
    Bytes first = signer.sign(kExampleDigest);
    Bytes second = signer.sign(kExampleDigest);
    EXPECT_NE(first, second);  // a fresh nonce each time
    EXPECT_TRUE(verifier.verify(kExampleDigest, first));
    EXPECT_TRUE(verifier.verify(kExampleDigest, second));
}

TEST(Gost3410Signature, RedrawsNoncesOutOfRange) {
    Gost3410ECParams params(0);
    ScriptedRandom random;
    // All ones is cut to q's 256 bits and stays above q; zero is refused.
    random.queue(Bytes(32, 0xFF));
    random.queue(Bytes(32, 0));
    random.queue(kExampleNonce);
    Gost3410Signature signer(params, kExampleKey, random);
    EXPECT_EQ(signer.sign(kExampleDigest), kExampleSignature);
}

class Gost3410EveryCurve : public ::testing::TestWithParam<unsigned> {};

TEST_P(Gost3410EveryCurve, SignaturesVerifyAndAlterationsFail) {
    Gost3410ECParams params(GetParam());
    ScriptedRandom random(GetParam() + 7);
    Bytes key(32);
    random.generate(key);
    key[0] &= 0x7F;  // below every q
    Gost3410PublicKeyXY publicKey = gost3410PublicKey(params, key);
    Gost3410Signature signer(params, key, random);
    Gost3410Signature verifier(params, concat(publicKey.x, publicKey.y));

    for (int round = 0; round < 4; ++round) {
        Bytes digest(32);
        random.generate(digest);
        Bytes signature = signer.sign(digest);
        ASSERT_TRUE(verifier.verify(digest, signature));
        for (size_t position : {size_t{0}, size_t{31}, size_t{33}, size_t{63}}) {
            Bytes altered = signature;
            altered[position] ^= 0x01;
            EXPECT_FALSE(verifier.verify(digest, altered)) << position;
        }
        Bytes alteredDigest = digest;
        alteredDigest[17] ^= 0x80;
        EXPECT_FALSE(verifier.verify(alteredDigest, signature));
    }
}

TEST_P(Gost3410EveryCurve, HalvesOutOfRangeAreInvalidNotErrors) {
    Gost3410ECParams params(GetParam());
    ScriptedRandom random(GetParam());
    Bytes key = numberBytes(UInt256::fromU64(12345));
    Gost3410PublicKeyXY publicKey = gost3410PublicKey(params, key);
    Gost3410Signature signer(params, key, random);
    Gost3410Signature verifier(params, concat(publicKey.x, publicKey.y));
    Bytes digest(32, 0x5A);
    Bytes good = signer.sign(digest);
    Bytes r(good.begin(), good.begin() + 32);
    Bytes s(good.begin() + 32, good.end());
    Bytes zero(32, 0);
    Bytes q = numberBytes(orderOf(params));
    for (const Bytes& bad : {concat(zero, s), concat(r, zero), concat(q, s), concat(r, q),
                             concat(Bytes(32, 0xFF), s)}) {
        EXPECT_FALSE(verifier.verify(digest, bad));
    }
    EXPECT_FALSE(verifier.verify(digest, Bytes(63, 1)));
}

TEST_P(Gost3410EveryCurve, DigestMultipleOfOrderCountsAsOne) {
    Gost3410ECParams params(GetParam());
    Bytes key = numberBytes(UInt256::fromU64(777));
    Bytes nonce = numberBytes(UInt256::fromU64(0x1234567));
    Gost3410PublicKeyXY publicKey = gost3410PublicKey(params, key);
    Bytes q = numberBytes(orderOf(params));
    Bytes one = numberBytes(UInt256::fromU64(1));

    ScriptedRandom random;
    random.queue(nonce);
    random.queue(nonce);
    Gost3410Signature signer(params, key, random);
    Bytes fromQ = signer.sign(q);
    EXPECT_EQ(signer.sign(one), fromQ);
    Gost3410Signature verifier(params, concat(publicKey.x, publicKey.y));
    EXPECT_TRUE(verifier.verify(q, fromQ));
    EXPECT_TRUE(verifier.verify(one, fromQ));
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, Gost3410EveryCurve, ::testing::Values(0u, 1u, 2u, 3u, 4u));

TEST(Gost3410Signature, VerificationSetUpRefusesBadPublicKeys) {
    Gost3410ECParams params(1);
    Bytes x = kExampleQx;  // a number below p, not a point of this curve
    Bytes y = kExampleQy;
    Bytes p = numberBytes(UInt256::fromWords(params.record()->p));
    Bytes zero(32, 0);
    for (const Bytes& bad :
         {concat(x, zero), concat(p, y), concat(x, p), concat(x, y), Bytes(63)}) {
        EXPECT_THROW(Gost3410Signature(params, bad), Gost3410VerifyError);
    }
}

TEST(Gost3410Signature, SigningSetUpRefusesKeysOutOfRange) {
    Gost3410ECParams params(1);
    ScriptedRandom random;
    EXPECT_THROW(Gost3410Signature(params, Bytes(32, 0), random), Gost3410Error);
    EXPECT_THROW(Gost3410Signature(params, numberBytes(orderOf(params)), random), Gost3410Error);
}

TEST(Gost3410Flat, ReturnCodes) {
    Gost3410ECParams params(0);
    ScriptedRandom random;
    Gost3410SignContext* context = signNew();
    ASSERT_NE(context, nullptr);
    uint8_t signature[64] = {};
    uint8_t digest[32] = {1};
    EXPECT_EQ(signDigest(context, digest, signature), kNotReady);
    EXPECT_EQ(verifyDigest(context, digest, signature), kNotReady);

    EXPECT_EQ(signInit(context, nullptr, kExampleKey.data(), &random), kWrongTag);
    EXPECT_EQ(signInit(context, params.record(), kExampleKey.data(), nullptr), kWrongTag);
    Gost3410ECParamsRecord notReady = *params.record();
    notReady.ready = 0;
    EXPECT_EQ(signInit(context, &notReady, kExampleKey.data(), &random), kNotReady);
    Bytes zero(32, 0);
    EXPECT_EQ(signInit(context, params.record(), zero.data(), &random), kPrivateKeyOutOfRange);

    Bytes p = numberBytes(UInt256::fromWords(params.record()->p));
    EXPECT_EQ(verifyInit(context, params.record(), p.data(), kExampleQy.data()),
              kPublicKeyXOutOfRange);
    EXPECT_EQ(verifyInit(context, params.record(), kExampleQx.data(), zero.data()),
              kPublicKeyYOutOfRange);
    EXPECT_EQ(verifyInit(context, params.record(), kExampleQx.data(), kExampleKey.data()),
              kPointNotOnCurve);

    ASSERT_EQ(verifyInit(context, params.record(), kExampleQx.data(), kExampleQy.data()), kOk);
    EXPECT_EQ(signDigest(context, digest, signature), kNotReady);
    EXPECT_EQ(verifyDigest(context, kExampleDigest.data(), kExampleSignature.data()), kOk);
    EXPECT_EQ(verifyDigest(context, digest, kExampleSignature.data()), kSignatureInvalid);

    // Switching the same context to signing drops the verification state.
    ASSERT_EQ(signInit(context, params.record(), kExampleKey.data(), &random), kOk);
    EXPECT_EQ(verifyDigest(context, kExampleDigest.data(), kExampleSignature.data()), kNotReady);
    EXPECT_EQ(signDigest(context, digest, signature), kOk);

    EXPECT_EQ(signFree(context), kOk);
    EXPECT_EQ(signFree(nullptr), kWrongTag);
}

}  // namespace

}  // namespace gost3410_test
}  // namespace icrypto
