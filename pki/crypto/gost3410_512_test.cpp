// GOST R 34.10-2012 with 512-bit keys: the published example of the
// standard (RFC 7091, appendix A.2) and OpenSSL's GOST engine on the tc26
// sets A, B and C. The engine reads a digest least significant byte first
// and writes a signature as s then r.

#include "pki/crypto/gost_engine_peer.h"

#include <openssl/ec.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3410_test_support.h"
#include "pki/crypto/icrypto_errors.h"

namespace icrypto {
namespace {

using testing::hexBytes;
using testing::ScriptedRandom;

const Bytes kExampleKey = hexBytes(
    "0BA6048AADAE241BA40936D47756D7C93091A0E8514669700EE7508E508B1020"
    "72E8123B2200A0563322DAD2827E2714A2636B7BFD18AADFC62967821FA18DD4");
const Bytes kExampleQx = hexBytes(
    "115DC5BC96760C7B48598D8AB9E740D4C4A85A65BE33C1815B5C320C854621DD"
    "5A515856D13314AF69BC5B924C8B4DDFF75C45415C1D9DD9DD33612CD530EFE1");
const Bytes kExampleQy = hexBytes(
    "37C7C90CD40B0F5621DC3AC1B751CFA0E2634FA0503B3D52639F5D7FB72AFD61"
    "EA199441D943FFE7F0C70A2759A3CDB84C114E1F9339FDF27F35ECA93677BEEC");
const Bytes kExampleDigest = hexBytes(
    "3754F3CFACC9E0615C4F4A7C4D8DAB531B09B6F9C170C533A71D147035B0C591"
    "7184EE536593F4414339976C647C5D5A407ADEDB1D560C4FC6777D2972075B8C");
const Bytes kExampleNonce = hexBytes(
    "0359E7F4B1410FEACC570456C6801496946312120B39D019D455986E364F3658"
    "86748ED7A44B3E794434006011842286212273A6D14CF70EA3AF71BB1AE679F1");
const Bytes kExampleSignature = hexBytes(
    "2F86FA60A081091A23DD795E1E3C689EE512A3C82EE0DCC2643C78EEA8FCACD3"
    "5492558486B20F1C9EC197C90699850260C93BCBCD9C5C3317E19344E173AE36"
    "1081B394696FFE8E6585E7A9362D26B6325F56778AADBC081C0BFBE933D52FF5"
    "823CE288E8C4F362526080DF7F70CE406A6EEB1F56919CB92A9853BDE73E5B4A");

Bytes concat(const Bytes& left, const Bytes& right) {
    Bytes out = left;
    out.insert(out.end(), right.begin(), right.end());
    return out;
}

Bytes reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

Bytes swapHalves(const Bytes& signature) {
    const size_t half = signature.size() / 2;
    return concat(Bytes(signature.begin() + static_cast<std::ptrdiff_t>(half), signature.end()),
                  Bytes(signature.begin(), signature.begin() + static_cast<std::ptrdiff_t>(half)));
}

Bytes randomBytes(size_t size) {
    Bytes out(size);
    RAND_bytes(out.data(), static_cast<int>(size));
    return out;
}

TEST(Gost3410Signature512, PublishedExampleSignsAndVerifies) {
    Gost3410EC512Params params(0);
    Gost3410PublicKeyXY key = gost3410PublicKey512(params, kExampleKey);
    EXPECT_EQ(key.x, kExampleQx);
    EXPECT_EQ(key.y, kExampleQy);

    ScriptedRandom random;
    random.queue(kExampleNonce);
    Gost3410Signature512 signer(params, kExampleKey, random);
    EXPECT_EQ(signer.sign(kExampleDigest), kExampleSignature);

    Gost3410Signature512 verifier(params, concat(kExampleQx, kExampleQy));
    EXPECT_TRUE(verifier.verify(kExampleDigest, kExampleSignature));
    Bytes changed = kExampleSignature;
    changed[100] ^= 0x01;
    EXPECT_FALSE(verifier.verify(kExampleDigest, changed));
    EXPECT_FALSE(verifier.verify(kExampleDigest,
                                 Bytes(kExampleSignature.begin(), kExampleSignature.end() - 1)));
}

TEST(Gost3410Signature512, RefusesKeysOutsideTheirRanges) {
    Gost3410EC512Params params(1);
    ScriptedRandom random;
    EXPECT_THROW(Gost3410Signature512(params, Bytes(64, 0), random), Gost3410Error);
    EXPECT_THROW(Gost3410Signature512(params, Bytes(64, 0xFF), random), Gost3410Error);
    EXPECT_THROW(Gost3410Signature512(params, Bytes(32, 1), random), Gost3410Error);
    EXPECT_THROW(gost3410PublicKey512(params, Bytes(64, 0)), InvalidPassword);
    Bytes offCurve = concat(kExampleQx, kExampleQy);
    EXPECT_THROW(Gost3410Signature512(params, offCurve), Gost3410VerifyError);
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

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
        PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), engine_));
        Bytes engineDigest = reversed(digest);
        Bytes engineSignature = swapHalves(signature);
        return EVP_PKEY_verify_init(ctx.get()) == 1 &&
               EVP_PKEY_verify(ctx.get(), engineSignature.data(), engineSignature.size(),
                               engineDigest.data(), engineDigest.size()) == 1;
    }

    Bytes engineSigns(const Bytes& digest) const {
        PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), engine_));
        Bytes engineDigest = reversed(digest);
        Bytes signature(128);
        size_t length = signature.size();
        EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_sign(ctx.get(), signature.data(), &length, engineDigest.data(),
                                engineDigest.size()),
                  1);
        EXPECT_EQ(length, 128u);
        return swapHalves(signature);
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
        Bytes digest = randomBytes(64);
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

}  // namespace
}  // namespace icrypto
