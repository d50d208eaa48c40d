// Our GOST R 34.10 against two independent peers: OpenSSL's GOST engine on
// the curves it knows (the test set and CryptoPro-A, -B, -C) and a
// reference signer written with OpenSSL's BN and EC arithmetic on every
// built-in curve, P-256 included.
//
// The engine's conventions differ from the library's: it reads a digest
// least significant byte first and writes a signature as s then r.

#include "pki/testing/openssl_test_support.h"

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost_engine_peer.h"
#include "pki/testing/gost3410_test_support.h"

namespace icrypto {
namespace {

using testing::Bn;
using testing::BnCtx;
using testing::fromBn;
using testing::Group;
using testing::hexBytes;
using testing::numberBytes;
using testing::Point;
using testing::randomBelow;
using testing::ScriptedRandom;
using testing::toBn;

using testing::Pkey;
using testing::PkeyCtx;

Bytes reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

Bytes concat(const Bytes& left, const Bytes& right) {
    Bytes out = left;
    out.insert(out.end(), right.begin(), right.end());
    return out;
}

Bytes swapHalves(const Bytes& signature) {
    const auto half = static_cast<std::ptrdiff_t>(signature.size() / 2);
    return concat(Bytes(signature.begin() + half, signature.end()),
                  Bytes(signature.begin(), signature.begin() + half));
}

// The engine takes the digest little-endian and the signature s then r.
bool engineVerifies(ENGINE* engine, EVP_PKEY* key, const Bytes& digest, const Bytes& signature) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, engine));
    Bytes engineDigest = reversed(digest);
    Bytes engineSignature = swapHalves(signature);
    return EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), engineSignature.data(), engineSignature.size(),
                           engineDigest.data(), engineDigest.size()) == 1;
}

Bytes engineSigns(ENGINE* engine, EVP_PKEY* key, const Bytes& digest, size_t signatureSize) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, engine));
    Bytes engineDigest = reversed(digest);
    Bytes signature(signatureSize);
    size_t length = signature.size();
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), signature.data(), &length, engineDigest.data(),
                            engineDigest.size()),
              1);
    EXPECT_EQ(length, signatureSize);
    return swapHalves(signature);
}

Bytes randomDigest() {
    UInt256 allOnes;
    sub(allOnes, UInt256{}, UInt256::fromU64(1));
    return numberBytes(randomBelow(allOnes));
}

struct EngineCurve {
    unsigned index;
    const char* paramset;
    // The engine knows the tc26 sets only for GOST R 34.10-2012 keys.
    int keyType = NID_id_GostR3410_2001;
};

class Gost3410EngineIntegration : public ::testing::TestWithParam<EngineCurve> {
protected:
    void SetUp() override {
        engine_ = gostpeer::engine();
        ASSERT_NE(engine_, nullptr) << "the GOST engine did not load";
        params_ = std::make_unique<Gost3410ECParams>(GetParam().index);
        key_ = generateKey();
        ASSERT_NE(key_, nullptr);
        const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key_.get()));
        privateKey_ = numberBytes(fromBn(EC_KEY_get0_private_key(ec)));
        Bn x(BN_new());
        Bn y(BN_new());
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x.get(),
                                        y.get(), nullptr);
        publicKey_ = concat(numberBytes(fromBn(x.get())), numberBytes(fromBn(y.get())));
    }

    Pkey generateKey() const {
        PkeyCtx ctx(EVP_PKEY_CTX_new_id(GetParam().keyType, engine_));
        EVP_PKEY* key = nullptr;
        if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", GetParam().paramset) <= 0 ||
            EVP_PKEY_keygen(ctx.get(), &key) != 1) {
            return nullptr;
        }
        return Pkey(key);
    }

    bool engineVerifies(EVP_PKEY* key, const Bytes& digest, const Bytes& signature) const {
        return icrypto::engineVerifies(engine_, key, digest, signature);
    }

    Bytes engineSigns(const Bytes& digest) const {
        return icrypto::engineSigns(engine_, key_.get(), digest, 64);
    }

    ENGINE* engine_ = nullptr;
    std::unique_ptr<Gost3410ECParams> params_;
    Pkey key_;
    Bytes privateKey_;
    Bytes publicKey_;
};

TEST_P(Gost3410EngineIntegration, PublicKeyFromPrivateKeyAgrees) {
    Gost3410PublicKeyXY ours = gost3410PublicKey(*params_, privateKey_);
    EXPECT_EQ(concat(ours.x, ours.y), publicKey_);
}

TEST_P(Gost3410EngineIntegration, OurSignaturesVerifyInTheEngine) {
    ScriptedRandom random(GetParam().index);
    Gost3410Signature signer(*params_, privateKey_, random);
    for (int i = 0; i < 16; ++i) {
        Bytes digest = randomDigest();
        Bytes signature = signer.sign(digest);
        EXPECT_TRUE(engineVerifies(key_.get(), digest, signature));
        digest[5] ^= 1;
        EXPECT_FALSE(engineVerifies(key_.get(), digest, signature));
    }
}

TEST_P(Gost3410EngineIntegration, EngineSignaturesVerifyInOurs) {
    Gost3410Signature verifier(*params_, publicKey_);
    for (int i = 0; i < 16; ++i) {
        Bytes digest = randomDigest();
        Bytes signature = engineSigns(digest);
        EXPECT_TRUE(verifier.verify(digest, signature));
        signature[40] ^= 1;
        EXPECT_FALSE(verifier.verify(digest, signature));
    }
}

INSTANTIATE_TEST_SUITE_P(EngineCurves, Gost3410EngineIntegration,
                         ::testing::Values(EngineCurve{0, "0"}, EngineCurve{1, "A"},
                                           EngineCurve{2, "B"}, EngineCurve{3, "C"},
                                           EngineCurve{5, "TCA", NID_id_GostR3410_2012_256}),
                         [](const auto& info) {
                             return "Record" + std::to_string(info.param.index);
                         });

// The 512-bit curves: the engine's tc26 sets A, B and C.
Bytes bnBytes(const BIGNUM* bn, size_t size) {
    Bytes out(size);
    BN_bn2binpad(bn, out.data(), static_cast<int>(size));
    return out;
}

class Gost3410Engine512Integration : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        engine_ = gostpeer::engine();
        ASSERT_NE(engine_, nullptr) << "the GOST engine did not load";
        const char* paramset = GetParam() == 1 ? "A" : GetParam() == 2 ? "B" : "C";
        PkeyCtx ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_512, engine_));
        EVP_PKEY* key = nullptr;
        ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
        ASSERT_GT(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset), 0);
        ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
        key_.reset(key);
        const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
        privateKey_ = bnBytes(EC_KEY_get0_private_key(ec), 64);
        BIGNUM* x = BN_new();
        BIGNUM* y = BN_new();
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y,
                                        nullptr);
        publicKey_ = concat(bnBytes(x, 64), bnBytes(y, 64));
        BN_free(x);
        BN_free(y);
    }

    bool engineVerifies(const Bytes& digest, const Bytes& signature) const {
        return icrypto::engineVerifies(engine_, key_.get(), digest, signature);
    }

    Bytes engineSigns(const Bytes& digest) const {
        return icrypto::engineSigns(engine_, key_.get(), digest, 128);
    }

    ENGINE* engine_ = nullptr;
    Pkey key_;
    Bytes privateKey_;
    Bytes publicKey_;
};

TEST_P(Gost3410Engine512Integration, KeysAndSignaturesCrossBothWays) {
    Gost3410EC512Params params(GetParam());
    Gost3410PublicKeyXY ours = gost3410PublicKey512(params, privateKey_);
    EXPECT_EQ(concat(ours.x, ours.y), publicKey_);

    ScriptedRandom random(GetParam());
    Gost3410Signature512 signer(params, privateKey_, random);
    Gost3410Signature512 verifier(params, publicKey_);
    for (int i = 0; i < 4; ++i) {
        Bytes digest(64);
        RAND_bytes(digest.data(), 64);
        Bytes signature = signer.sign(digest);
        EXPECT_TRUE(engineVerifies(digest, signature));
        Bytes engineSignature = engineSigns(digest);
        EXPECT_TRUE(verifier.verify(digest, engineSignature));
        digest[7] ^= 0x80;
        EXPECT_FALSE(engineVerifies(digest, signature));
        EXPECT_FALSE(verifier.verify(digest, engineSignature));
    }
}

INSTANTIATE_TEST_SUITE_P(Tc26Sets, Gost3410Engine512Integration, ::testing::Values(1u, 2u, 3u),
                         [](const auto& info) { return "Set" + std::to_string(info.param); });

TEST(Gost3410EngineExampleIntegration, PublishedSignatureVerifiesInTheEngine) {
    ENGINE* engine = gostpeer::engine();
    ASSERT_NE(engine, nullptr);
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine));
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    ASSERT_GT(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "0"), 0);
    ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    Pkey key(raw);
    // Give the engine's key the example's key pair (the public key is
    // checked against the private one).
    EC_KEY* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(key.get()));
    Bn d = toBn(
        testing::hexNumber("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28"));
    ASSERT_EQ(EC_KEY_set_private_key(ec, d.get()), 1);
    Bn x = toBn(
        testing::hexNumber("7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B"));
    Bn y = toBn(
        testing::hexNumber("26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA"));
    ASSERT_EQ(EC_KEY_set_public_key_affine_coordinates(ec, x.get(), y.get()), 1);

    Bytes digest = hexBytes("2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5");
    Bytes signature =
        swapHalves(hexBytes("41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493"
                            "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40"));
    Bytes engineDigest = reversed(digest);
    PkeyCtx verify(EVP_PKEY_CTX_new(key.get(), engine));
    ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
    EXPECT_EQ(EVP_PKEY_verify(verify.get(), signature.data(), signature.size(), engineDigest.data(),
                              engineDigest.size()),
              1);
}

// GOST R 34.10 written directly with OpenSSL's big numbers and curve
// arithmetic, for the curves the engine has no name for.
class ReferenceGost3410 {
public:
    explicit ReferenceGost3410(const Gost3410ECParamsRecord& record)
        : group_(testing::groupFor(record, ctx_.get())), q_(toBn(UInt256::fromWords(record.q))) {}

    Bytes publicKey(const Bytes& privateKey) const {
        Bn d = bn(privateKey);
        Point point(EC_POINT_new(group_.get()));
        EC_POINT_mul(group_.get(), point.get(), d.get(), nullptr, nullptr, ctx_.get());
        return coordinates(point.get());
    }

    Bytes sign(const Bytes& privateKey, const Bytes& digest) const {
        Bn d = bn(privateKey);
        Bn e = digestNumber(digest);
        Bn k(BN_new()), r(BN_new()), s(BN_new()), t(BN_new());
        Point c(EC_POINT_new(group_.get()));
        do {
            BN_rand_range(k.get(), q_.get());
            EC_POINT_mul(group_.get(), c.get(), k.get(), nullptr, nullptr, ctx_.get());
            EC_POINT_get_affine_coordinates(group_.get(), c.get(), r.get(), nullptr, ctx_.get());
            BN_nnmod(r.get(), r.get(), q_.get(), ctx_.get());
            BN_mod_mul(s.get(), r.get(), d.get(), q_.get(), ctx_.get());
            BN_mod_mul(t.get(), k.get(), e.get(), q_.get(), ctx_.get());
            BN_mod_add(s.get(), s.get(), t.get(), q_.get(), ctx_.get());
        } while (BN_is_zero(r.get()) || BN_is_zero(s.get()));
        return concat(numberBytes(fromBn(r.get())), numberBytes(fromBn(s.get())));
    }

    bool verify(const Bytes& publicKey, const Bytes& digest, const Bytes& signature) const {
        Bn r = bn(Bytes(signature.begin(), signature.begin() + 32));
        Bn s = bn(Bytes(signature.begin() + 32, signature.end()));
        Bn v(BN_new()), z1(BN_new()), z2(BN_new()), x(BN_new());
        BN_mod_inverse(v.get(), digestNumber(digest).get(), q_.get(), ctx_.get());
        BN_mod_mul(z1.get(), s.get(), v.get(), q_.get(), ctx_.get());
        BN_mod_mul(z2.get(), r.get(), v.get(), q_.get(), ctx_.get());
        BN_sub(z2.get(), q_.get(), z2.get());
        Point q(EC_POINT_new(group_.get()));
        Bn qx = bn(Bytes(publicKey.begin(), publicKey.begin() + 32));
        Bn qy = bn(Bytes(publicKey.begin() + 32, publicKey.end()));
        EC_POINT_set_affine_coordinates(group_.get(), q.get(), qx.get(), qy.get(), ctx_.get());
        Point c(EC_POINT_new(group_.get()));
        EC_POINT_mul(group_.get(), c.get(), z1.get(), q.get(), z2.get(), ctx_.get());
        EC_POINT_get_affine_coordinates(group_.get(), c.get(), x.get(), nullptr, ctx_.get());
        BN_nnmod(x.get(), x.get(), q_.get(), ctx_.get());
        return BN_cmp(x.get(), r.get()) == 0;
    }

private:
    static Bn bn(const Bytes& bytes) {
        return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    }

    Bn digestNumber(const Bytes& digest) const {
        Bn e = bn(digest);
        BN_nnmod(e.get(), e.get(), q_.get(), ctx_.get());
        if (BN_is_zero(e.get())) {
            BN_one(e.get());
        }
        return e;
    }

    Bytes coordinates(const EC_POINT* point) const {
        Bn x(BN_new()), y(BN_new());
        EC_POINT_get_affine_coordinates(group_.get(), point, x.get(), y.get(), ctx_.get());
        return concat(numberBytes(fromBn(x.get())), numberBytes(fromBn(y.get())));
    }

    BnCtx ctx_{BN_CTX_new()};
    Group group_;
    Bn q_;
};

class Gost3410ReferenceIntegration : public ::testing::TestWithParam<unsigned> {};

TEST_P(Gost3410ReferenceIntegration, SignaturesCrossBothWays) {
    Gost3410ECParams params(GetParam());
    ReferenceGost3410 reference(*params.record());
    UInt256 q = UInt256::fromWords(params.record()->q);
    ScriptedRandom random(GetParam() + 100);
    for (int round = 0; round < 4; ++round) {
        Bytes privateKey = numberBytes(randomBelow(q));
        Bytes publicKey = reference.publicKey(privateKey);
        Gost3410PublicKeyXY ours = gost3410PublicKey(params, privateKey);
        ASSERT_EQ(concat(ours.x, ours.y), publicKey);

        Gost3410Signature signer(params, privateKey, random);
        Gost3410Signature verifier(params, publicKey);
        for (int i = 0; i < 4; ++i) {
            Bytes digest = randomDigest();
            EXPECT_TRUE(reference.verify(publicKey, digest, signer.sign(digest)));
            EXPECT_TRUE(verifier.verify(digest, reference.sign(privateKey, digest)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, Gost3410ReferenceIntegration,
                         ::testing::Values(0u, 1u, 2u, 3u, 4u, 5u));

}  // namespace
}  // namespace icrypto
