// Signatures made by OpenSSL (ECDSA) and its GOST engine on random data,
// checked through the public-key service. The engine reads a digest least
// significant byte first and writes a signature as s then r; the service
// takes both big-endian, r first.

#include "pki/crypto/gost_engine_peer.h"

#include <openssl/ec.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "pkcs11-module/core/ec_verify.h"
#include "pkcs11-module/core/pkey_service.h"

namespace kamvo {
namespace ec_verify_test {

namespace {

Bytes randomBytes(size_t size) {
    Bytes out(size);
    RAND_bytes(out.data(), static_cast<int>(size));
    return out;
}

// BN_bn2binpad pads on the left with zeros up to size, so a number whose top byte is zero still
// fills its field. Without the padding, a short r would shift s when the two are joined. The size
// must be at least the length of the number.
Bytes bnBytes(const BIGNUM* bn, size_t size) {
    Bytes out(size);
    BN_bn2binpad(bn, out.data(), static_cast<int>(size));
    return out;
}

Bytes concat(const Bytes& left, const Bytes& right) {
    Bytes out = left;
    out.insert(out.end(), right.begin(), right.end());
    return out;
}

struct PublicKey {
    Bytes x;
    Bytes y;
};

// Reads the affine point and writes both coordinates big-endian at the same width. The group and
// point come from get0 calls and stay owned by the key; only the two BIGNUMs made here are freed.
// The result is a copy, so it outlives the key.
PublicKey publicKeyOf(const EC_KEY* key, size_t size) {
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), x, y,
                                    nullptr);
    PublicKey out{bnBytes(x, size), bnBytes(y, size)};
    BN_free(x);
    BN_free(y);
    return out;
}

// The curve is fixed earlier by setParams, while the key goes in with each call, which lets one
// check serve several keys.
Status verifyThrough(const PublicKeyCheck& check, const PublicKey& key, const Bytes& hash,
                     const Bytes& signature) {
    return check.verify({key.x, key.y}, hash, signature);
}

// Ties the engine's name for a curve (key type and paramset string) to the algorithm and set
// number given to setParams. Several names may lead to one set: "A", "XA" and "TCB" all map to 19.
struct EngineCurve {
    int keyType;
    const char* paramset;
    uint32_t algorithm;
    uint32_t set;
};

// Every parameter set the engine offers for its three key types.
const EngineCurve kEngineCurves[] = {
    {NID_id_GostR3410_2001, "A", kPkeyGost256, 19},
    {NID_id_GostR3410_2001, "B", kPkeyGost256, 20},
    {NID_id_GostR3410_2001, "C", kPkeyGost256, 21},
    {NID_id_GostR3410_2001, "XA", kPkeyGost256, 19},
    {NID_id_GostR3410_2001, "XB", kPkeyGost256, 21},
    {NID_id_GostR3410_2012_256, "A", kPkeyGost256, 19},
    {NID_id_GostR3410_2012_256, "B", kPkeyGost256, 20},
    {NID_id_GostR3410_2012_256, "C", kPkeyGost256, 21},
    {NID_id_GostR3410_2012_256, "XA", kPkeyGost256, 19},
    {NID_id_GostR3410_2012_256, "XB", kPkeyGost256, 21},
    {NID_id_GostR3410_2012_256, "TCA", kPkeyGost256, 23},
    {NID_id_GostR3410_2012_256, "TCB", kPkeyGost256, 19},
    {NID_id_GostR3410_2012_256, "TCC", kPkeyGost256, 20},
    {NID_id_GostR3410_2012_256, "TCD", kPkeyGost256, 21},
    {NID_id_GostR3410_2012_512, "A", kPkeyGost512, 25},
    {NID_id_GostR3410_2012_512, "B", kPkeyGost512, 26},
    {NID_id_GostR3410_2012_512, "C", kPkeyGost512, 31},
};

TEST(EcVerifyIntegration, EngineGostSignaturesVerifyAndFailWhenChanged) {
    ENGINE* engine = gostpeer::engine();
    ASSERT_NE(engine, nullptr) << "the GOST engine did not load";
    for (const EngineCurve& curve : kEngineCurves) {
        SCOPED_TRACE(std::string(OBJ_nid2sn(curve.keyType)) + " " + curve.paramset);
        // One width serves the coordinates, the digest and each signature half: 32 gives a 64-byte
        // signature, 64 gives 128.
        const size_t size = curve.algorithm == kPkeyGost256 ? 32 : 64;
        auto check = makePublicKeyCheck();
        ASSERT_EQ(check->setParams(curve.algorithm, curve.set), kStatusOk);
        // Two keys on one check.
        for (int keyIndex = 0; keyIndex < 2; ++keyIndex) {
            // The paramset has to be chosen after keygen_init and before keygen, because the new
            // key is generated on that curve.
            EVP_PKEY_CTX* keyCtx = EVP_PKEY_CTX_new_id(curve.keyType, engine);
            EVP_PKEY* key = nullptr;
            ASSERT_EQ(EVP_PKEY_keygen_init(keyCtx), 1);
            ASSERT_GT(EVP_PKEY_CTX_ctrl_str(keyCtx, "paramset", curve.paramset), 0);
            ASSERT_EQ(EVP_PKEY_keygen(keyCtx, &key), 1);
            EVP_PKEY_CTX_free(keyCtx);
            // EVP_PKEY_get0 lends the key without a new reference, so the coordinates are copied
            // out before EVP_PKEY_free below.
            PublicKey publicKey = publicKeyOf(static_cast<const EC_KEY*>(EVP_PKEY_get0(key)), size);

            // The service gets digest as it is; the engine signs the same bytes in reverse, so
            // both sides work on one number.
            Bytes digest = randomBytes(size);
            Bytes engineDigest(digest.rbegin(), digest.rend());
            Bytes signature(2 * size);
            // Passed in as the room in the buffer; EVP_PKEY_sign sets it to the number of bytes
            // written.
            size_t length = signature.size();
            EVP_PKEY_CTX* signCtx = EVP_PKEY_CTX_new(key, engine);
            ASSERT_EQ(EVP_PKEY_sign_init(signCtx), 1);
            ASSERT_EQ(EVP_PKEY_sign(signCtx, signature.data(), &length, engineDigest.data(),
                                    engineDigest.size()),
                      1);
            EVP_PKEY_CTX_free(signCtx);
            EVP_PKEY_free(key);
            // s ‖ r → r ‖ s
            std::rotate(signature.begin(), signature.begin() + static_cast<std::ptrdiff_t>(size),
                        signature.end());

            EXPECT_EQ(verifyThrough(*check, publicKey, digest, signature), kStatusOk);
            // A changed byte of r, of s or of the digest fails.
            for (size_t position : {size_t{3}, size - 1, size + 3, 2 * size - 1}) {
                // With size 32 the positions are 3 and 31 in r, then 35 and 63 in s. Each round
                // starts from a fresh copy, so exactly one bit differs from the good signature.
                Bytes changed = signature;
                changed[position] ^= 0x20;
                EXPECT_EQ(verifyThrough(*check, publicKey, digest, changed), kCoreSignatureInvalid)
                    << "byte " << position;
            }
            Bytes otherDigest = digest;
            otherDigest[size / 2] ^= 0x01;
            EXPECT_EQ(verifyThrough(*check, publicKey, otherDigest, signature),
                      kCoreSignatureInvalid);
        }
        check.reset();
    }
}

// orderBytes is the width of r and of s, the group order rounded up to whole bytes: 521 bits for
// secp521r1 give 66.
struct OpenSslCurve {
    const char* name;
    uint32_t set;
    size_t coordinateBytes;
    size_t orderBytes;
};

// The set numbers do not follow the order of the names: prime192v3 is 32 and prime192v1 is 33.
const OpenSslCurve kEcdsaCurves[] = {
    {"prime192v1", 33, 24, 24}, {"prime192v3", 32, 24, 24}, {"secp224r1", 34, 32, 28},
    {"prime256v1", 35, 32, 32}, {"secp384r1", 36, 48, 48},  {"secp521r1", 37, 72, 66},
};

TEST(EcVerifyIntegration, OpenSslEcdsaSignaturesVerifyAndFailWhenChanged) {
    for (const OpenSslCurve& curve : kEcdsaCurves) {
        SCOPED_TRACE(curve.name);
        auto check = makePublicKeyCheck();
        ASSERT_EQ(check->setParams(kPkeyEcdsa, curve.set), kStatusOk);
        EC_KEY* key = EC_KEY_new_by_curve_name(OBJ_sn2nid(curve.name));
        ASSERT_EQ(EC_KEY_generate_key(key), 1);
        // Coordinates are padded to kEcdsaFieldBytes whatever the curve, unlike r and s, which
        // take the curve's own order width.
        PublicKey publicKey = publicKeyOf(key, kEcdsaFieldBytes);
        // A 64-byte hash is longer than the order of each listed curve except secp521r1, so ECDSA
        // uses just its leftmost bits there; 20 bytes is shorter than all the orders.
        for (size_t hashLength : {20, 32, 64}) {
            Bytes hash = randomBytes(hashLength);
            ECDSA_SIG* made = ECDSA_do_sign(hash.data(), static_cast<int>(hash.size()), key);
            ASSERT_NE(made, nullptr);
            // The get0 calls lend r and s from made, so they must be turned into bytes before
            // ECDSA_SIG_free.
            Bytes signature = concat(bnBytes(ECDSA_SIG_get0_r(made), curve.orderBytes),
                                     bnBytes(ECDSA_SIG_get0_s(made), curve.orderBytes));
            ECDSA_SIG_free(made);
            EXPECT_EQ(verifyThrough(*check, publicKey, hash, signature), kStatusOk) << hashLength;
            // The last byte but one belongs to s: for 32-byte halves this is index 62 of 64.
            signature[signature.size() - 2] ^= 0x01;
            EXPECT_EQ(verifyThrough(*check, publicKey, hash, signature), kCoreSignatureInvalid);
        }
        EC_KEY_free(key);
        check.reset();
    }
}

}  // namespace

}  // namespace ec_verify_test
}  // namespace kamvo
