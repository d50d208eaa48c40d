/*
 * Tests the module's C_Verify* calls against signatures from two sources: the module's own C_Sign,
 * and OpenSSL or its GOST engine used as an independent peer. The fixture turns a raw key value
 * into a session public key, then runs one verification through verify(), either in one call or
 * with the data split over two updates. Each test first proves that a good signature is accepted,
 * then changes one thing, such as a byte, the length, the key or the curve, and expects a specific
 * return code. The byte order of keys and signatures matters throughout: EC coordinates go in
 * little-endian, while RSA numbers stay big-endian.
 */
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include "common/bytes.h"
#include "common/hex.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/testing/gost_peer_test_support.h"
#include "pkcs11-module/testing/module_fixture_test_support.h"

namespace kamvo {
namespace verification_functions_test {

namespace {

using testing::ModuleTest;

// X ‖ Y of an EC key, each coordinate little-endian (the module's form).
Bytes littleEndianPoint(const EC_KEY* key, size_t size) {
    // The coordinates are reversed one by one, not as a joined block, so X stays in front. With X
    // = 01 02 and Y = 03 04 the result is 02 01 04 03; reversing the joined bytes would give 04 03
    // 02 01 and put Y first.
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), x, y,
                                    nullptr);
    Bytes value = kamvo::testing::bigEndianBytes(x, size);
    Bytes yBytes = kamvo::testing::bigEndianBytes(y, size);
    std::reverse(value.begin(), value.end());
    std::reverse(yBytes.begin(), yBytes.end());
    value.insert(value.end(), yBytes.begin(), yBytes.end());
    BN_free(x);
    BN_free(y);
    return value;
}

// Exchanges the two halves of a signature, so 1 2 3 4 becomes 3 4 1 2. Length and byte values stay
// valid, so a verifier can only refuse the result because of the order of the two numbers.
Bytes swappedHalves(const Bytes& signature) {
    const size_t half = signature.size() / 2;
    Bytes out(signature.begin() + static_cast<long>(half), signature.end());
    out.insert(out.end(), signature.begin(), signature.begin() + static_cast<long>(half));
    return out;
}

// Holds the session and the storage behind the key templates. A CK_ATTRIBUTE carries only a
// pointer, so whatever it points at must outlive the call that reads it.
class Verification : public ModuleTest {
protected:
    void SetUp() override {
        // The base fixture is set up before open() is called, and each test gets its own session
        // this way.
        ModuleTest::SetUp();
        session_ = open();
    }

    // Adds a session public key made of class, key type and value, followed by the attributes in
    // extra, such as curve parameters or an RSA exponent. The caller owns the memory that extra
    // points to and must keep it alive during the call.
    CK_OBJECT_HANDLE publicKey(CK_KEY_TYPE keyType, const Bytes& value,
                               std::vector<CK_ATTRIBUTE> extra = {}) {
        static const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
        // Each key type gets its own heap cell, so its address stays the same when the vector
        // grows with later keys.
        keyType_.push_back(std::make_unique<CK_KEY_TYPE>(keyType));
        values_.push_back(value);
        std::vector<CK_ATTRIBUTE> templ = {
            {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&publicClass), sizeof publicClass},
            {CKA_KEY_TYPE, keyType_.back().get(), sizeof(CK_KEY_TYPE)},
            {CKA_VALUE, values_.back().data(), values_.back().size()}};
        templ.insert(templ.end(), extra.begin(), extra.end());
        return addSessionObject(session_, templ.data(), templ.size());
    }

    // Returns the first code that is not CKR_OK, whichever step gave it, so an expected error may
    // come from Init, Update or the final check. Data and signature are taken by value because the
    // C interface wants non-const pointers and the callers often hold const bytes.
    CK_RV verify(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes data, Bytes signature,
                 bool inParts = false) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        CK_RV rv = C_VerifyInit(session_, &mechanism, key);
        if (rv != CKR_OK) {
            return rv;
        }
        if (!inParts) {
            return C_Verify(session_, data.data(), data.size(), signature.data(), signature.size());
        }
        // Integer division puts the odd byte in the second part: 777 bytes are sent as 388 and
        // 389.
        const size_t half = data.size() / 2;
        rv = C_VerifyUpdate(session_, data.data(), half);
        if (rv == CKR_OK) {
            rv = C_VerifyUpdate(session_, data.data() + half, data.size() - half);
        }
        return rv != CKR_OK ? rv : C_VerifyFinal(session_, signature.data(), signature.size());
    }

    // Set by SetUp() and used for every call in the tests.
    CK_SESSION_HANDLE session_ = 0;
    std::vector<std::unique_ptr<CK_KEY_TYPE>> keyType_;
    std::vector<Bytes> values_;
};

TEST_F(Verification, CardSignaturesVerifyAgainstTheCardPublicKey) {
    // The key pair is generated and used for signing in this session, so the user logs in first.
    ASSERT_EQ(C_Login(session_, CKU_USER, testing::pinBytes(testing::kUserPin),
                      testing::pinLength(testing::kUserPin)),
              CKR_OK);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &yes, 1}};
    for (const CK_MECHANISM_TYPE generate : {CK_MECHANISM_TYPE{CKM_GOSTR3410_KEY_PAIR_GEN},
                                             CK_MECHANISM_TYPE{CKM_GOSTR3410_512_KEY_PAIR_GEN}}) {
        // The loop runs the same checks for both key sizes; this flag picks the matching
        // mechanisms and hash length, 32 bytes for the smaller key and 64 for the larger.
        const bool is512 = generate != CKM_GOSTR3410_KEY_PAIR_GEN;
        CK_MECHANISM keyGen{generate, nullptr, 0};
        CK_OBJECT_HANDLE publicHandle = 0;
        CK_OBJECT_HANDLE privateHandle = 0;
        ASSERT_EQ(C_GenerateKeyPair(session_, &keyGen, publicTemplate, 1, privateTemplate, 1,
                                    &publicHandle, &privateHandle),
                  CKR_OK);
        const CK_MECHANISM_TYPE raw = is512 ? CKM_GOSTR3410_512 : CKM_GOSTR3410;
        const CK_MECHANISM_TYPE hashing =
            is512 ? CKM_GOSTR3410_WITH_GOSTR3411_12_512 : CKM_GOSTR3410_WITH_GOSTR3411_12_256;
        // The raw mechanism signs its input as it stands, so a filler pattern of the right length
        // can serve as the hash.
        Bytes hash(is512 ? 64 : 32, 0x3C);
        CK_MECHANISM mechanism{raw, nullptr, 0};
        ASSERT_EQ(C_SignInit(session_, &mechanism, privateHandle), CKR_OK);
        // 128 bytes hold a signature of the 512-bit keys, two numbers of 64 bytes. C_Sign writes
        // the real length back, and the resize below cuts the buffer to it.
        Bytes signature(128);
        CK_ULONG length = signature.size();
        ASSERT_EQ(C_Sign(session_, hash.data(), hash.size(), signature.data(), &length), CKR_OK);
        signature.resize(length);
        EXPECT_EQ(verify(raw, publicHandle, hash, signature), CKR_OK);
        EXPECT_EQ(verify(raw, publicHandle, hash, swappedHalves(signature)), CKR_SIGNATURE_INVALID);
        // A signature that is one byte short must be refused for its length, with a different code
        // from the one for a well-formed but wrong signature above.
        EXPECT_EQ(verify(raw, publicHandle, hash, Bytes(signature.begin(), signature.end() - 1)),
                  CKR_SIGNATURE_LEN_RANGE);
        // The private half of the same pair is no verification key, even though the signature is
        // right.
        EXPECT_EQ(verify(raw, privateHandle, hash, signature), CKR_KEY_HANDLE_INVALID);

        Bytes message(777, 0x42);
        mechanism.mechanism = hashing;
        ASSERT_EQ(C_SignInit(session_, &mechanism, privateHandle), CKR_OK);
        length = signature.size();
        signature.resize(128);
        ASSERT_EQ(C_Sign(session_, message.data(), message.size(), signature.data(), &length),
                  CKR_OK);
        signature.resize(length);
        // One signature made in a single C_Sign call must verify both in parts and in one piece,
        // which shows that the split does not affect the hash.
        EXPECT_EQ(verify(hashing, publicHandle, message, signature, true), CKR_OK);
        EXPECT_EQ(verify(hashing, publicHandle, message, signature, false), CKR_OK);
        message[5] ^= 1;
        EXPECT_EQ(verify(hashing, publicHandle, message, signature, false), CKR_SIGNATURE_INVALID);
    }
}

TEST_F(Verification, EngineGostSignaturesAndParameterSets) {
    using testing::Pkey;
    // The engine makes the key and the signature, so an error shared by the module's own signing
    // and verifying cannot hide here. Set B is chosen because it is the curve the module assumes
    // when a key names none.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, gostpeer::engine());
    EVP_PKEY* raw = nullptr;
    ASSERT_TRUE(ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "B") > 0 && EVP_PKEY_keygen(ctx, &raw) == 1);
    EVP_PKEY_CTX_free(ctx);
    Pkey key(raw);
    // The public point is read from the engine's key in the little-endian form that CKA_VALUE
    // takes.
    const Bytes value = littleEndianPoint(static_cast<const EC_KEY*>(EVP_PKEY_get0(key.get())), 32);
    const Bytes message(100, 0x17);
    const Bytes digest = gostpeer::digest(NID_id_GostR3411_2012_256, message);
    ctx = EVP_PKEY_CTX_new(key.get(), gostpeer::engine());
    Bytes signature(64);
    size_t length = signature.size();
    // EVP_PKEY_sign takes a finished digest. The same signature therefore serves both the
    // mechanism that hashes the message itself and the raw one that is given the digest.
    ASSERT_TRUE(EVP_PKEY_sign_init(ctx) == 1 &&
                EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()) == 1);
    EVP_PKEY_CTX_free(ctx);

    // Without a parameter attribute the key is on 1.2.643.2.2.35.2, which
    // the object shows afterwards.
    const CK_OBJECT_HANDLE bare = publicKey(CKK_GOSTR3410, value);
    EXPECT_EQ(verify(CKM_GOSTR3410_WITH_GOSTR3411_12_256, bare, message, signature), CKR_OK);
    EXPECT_EQ(verify(CKM_GOSTR3410, bare, digest, signature), CKR_OK);
    // The buffer is larger than the nine-byte value. The call writes the real length into
    // ulValueLen, and the vector is cut to it before the comparison.
    Bytes ecParams(16);
    CK_ATTRIBUTE query{CKA_EC_PARAMS, ecParams.data(), ecParams.size()};
    ASSERT_EQ(C_GetAttributeValue(session_, bare, &query, 1), CKR_OK);
    ecParams.resize(query.ulValueLen);
    EXPECT_EQ(ecParams, utils::fromHex("06072A850302022302"));
    Bytes altered = signature;
    altered[10] ^= 0x01;
    EXPECT_EQ(verify(CKM_GOSTR3410_WITH_GOSTR3411_12_256, bare, message, altered),
              CKR_SIGNATURE_INVALID);

    // Differs from the default set only in its last byte, 01 instead of 02. A key that names this
    // set in one attribute and the default in the other contradicts itself and is refused.
    Bytes setA = utils::fromHex("06072A850302022301");
    const CK_OBJECT_HANDLE both = publicKey(CKK_GOSTR3410, value,
                                            {{CKA_GOSTR3410_PARAMS, setA.data(), setA.size()},
                                             {CKA_EC_PARAMS, ecParams.data(), ecParams.size()}});
    EXPECT_EQ(verify(CKM_GOSTR3410_WITH_GOSTR3411_12_256, both, message, signature),
              CKR_KEY_TYPE_INCONSISTENT);
    // On another curve the same key does not verify.
    const CK_OBJECT_HANDLE otherCurve =
        publicKey(CKK_GOSTR3410, value, {{CKA_GOSTR3410_PARAMS, setA.data(), setA.size()}});
    EXPECT_EQ(verify(CKM_GOSTR3410_WITH_GOSTR3411_12_256, otherCurve, message, signature),
              CKR_SIGNATURE_INVALID);
    // The raw-hash mechanisms take one part.
    CK_MECHANISM mechanism{CKM_GOSTR3410, nullptr, 0};
    // The refused update also ends the operation, so the Final that follows finds nothing to
    // finish, even though its signature is a valid one.
    ASSERT_EQ(C_VerifyInit(session_, &mechanism, bare), CKR_OK);
    Bytes part = digest;
    EXPECT_EQ(C_VerifyUpdate(session_, part.data(), part.size()), CKR_FUNCTION_FAILED);
    EXPECT_EQ(C_VerifyFinal(session_, signature.data(), signature.size()),
              CKR_OPERATION_NOT_INITIALIZED);
}

// The signature comes from OpenSSL over a SHA-256 digest computed here. The hashing mechanism gets
// the message and the raw one gets that digest, and both must accept the same signature.
TEST_F(Verification, EcdsaTakesTheHashAsGivenInOneAndSeveralParts) {
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    ASSERT_EQ(EC_KEY_generate_key(ec), 1);
    const Bytes value = littleEndianPoint(ec, 32);
    const Bytes message(300, 0x55);
    Bytes digest(32);
    SHA256(message.data(), message.size(), digest.data());
    ECDSA_SIG* sig = ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), ec);
    // The PKCS#11 side carries s ‖ r, as for GOST.
    Bytes signature = kamvo::testing::bigEndianBytes(ECDSA_SIG_get0_s(sig), 32);
    const Bytes r = kamvo::testing::bigEndianBytes(ECDSA_SIG_get0_r(sig), 32);
    signature.insert(signature.end(), r.begin(), r.end());
    // The r and s read above belong to sig, so it is freed only after both have been turned into
    // bytes.
    ECDSA_SIG_free(sig);
    EC_KEY_free(ec);
    Bytes p256 = utils::fromHex("06082A8648CE3D030107");
    const CK_OBJECT_HANDLE key =
        publicKey(CKK_EC, value, {{CKA_EC_PARAMS, p256.data(), p256.size()}});
    EXPECT_EQ(verify(CKM_ECDSA_SHA256, key, message, signature), CKR_OK);
    EXPECT_EQ(verify(CKM_ECDSA_SHA256, key, message, signature, true), CKR_OK);
    EXPECT_EQ(verify(CKM_ECDSA, key, digest, signature), CKR_OK);
    Bytes altered = message;
    altered[0] ^= 0x80;
    EXPECT_EQ(verify(CKM_ECDSA_SHA256, key, altered, signature), CKR_SIGNATURE_INVALID);
    // A value that does not split into two coordinates of at most 72 bytes.
    for (const size_t size : {size_t{65}, size_t{146}}) {
        // 65 bytes are odd and have no equal halves; 146 bytes halve evenly, but into 73 each, one
        // more than the limit.
        const CK_OBJECT_HANDLE odd =
            publicKey(CKK_EC, Bytes(size, 1), {{CKA_EC_PARAMS, p256.data(), p256.size()}});
        EXPECT_EQ(verify(CKM_ECDSA_SHA256, odd, message, signature), CKR_KEY_SIZE_RANGE) << size;
    }
}

TEST_F(Verification, RsaModulusAndExponentRules) {
    // One key shape and the code that verification with it must return. For the refused shapes
    // OpenSSL still makes a correct signature, so the refusal comes from the key and not from the
    // signature.
    struct Case {
        int bits;
        unsigned long exponent;
        CK_RV expected;
    };
    // Each refused row changes one thing against the accepted first row: the exponent in the
    // second, the modulus length in the third.
    const Case cases[] = {{1024, RSA_F4, CKR_OK},
                          {1024, 17, CKR_MECHANISM_PARAM_INVALID},
                          {3072, RSA_F4, CKR_MECHANISM_INVALID}};
    const Bytes message(64, 0x33);
    for (const Case& c : cases) {
        RSA* rsa = RSA_new();
        BIGNUM* e = BN_new();
        BN_set_word(e, c.exponent);
        ASSERT_EQ(RSA_generate_key_ex(rsa, c.bits, e, nullptr), 1);
        Bytes digest(32);
        SHA256(message.data(), message.size(), digest.data());
        Bytes signature(static_cast<size_t>(RSA_size(rsa)));
        unsigned int length = 0;
        ASSERT_EQ(RSA_sign(NID_sha256, digest.data(), 32, signature.data(), &length, rsa), 1);
        // The modulus is as long as the signature, 128 bytes for 1024 bits and 384 for 3072. It is
        // copied before RSA_free because RSA_get0_n only lends the number.
        const Bytes modulus = kamvo::testing::bigEndianBytes(RSA_get0_n(rsa), signature.size());
        // The exponent uses as few bytes as it needs: three for 65537, one for 17.
        Bytes exponent = kamvo::testing::bigEndianBytes(e, static_cast<size_t>(BN_num_bytes(e)));
        RSA_free(rsa);
        BN_free(e);
        const CK_OBJECT_HANDLE key =
            publicKey(CKK_RSA, modulus, {{CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}});
        EXPECT_EQ(verify(CKM_SHA256_RSA_PKCS, key, message, signature), c.expected) << c.bits;
        if (c.expected == CKR_OK) {
            signature[3] ^= 1;
            EXPECT_EQ(verify(CKM_SHA256_RSA_PKCS, key, message, signature), CKR_SIGNATURE_INVALID);
        } else {
            // The failed Init left nothing behind.
            EXPECT_EQ(C_VerifyFinal(session_, signature.data(), signature.size()),
                      CKR_OPERATION_NOT_INITIALIZED);
        }
    }
}

// The expected MAC is a published value, so nothing has to be signed first. The template is
// written out here because publicKey() always sets the public key class.
TEST_F(Verification, HmacsMustMatchInLengthAndBytes) {
    const Bytes keyValue(20, 0x0B);
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secret, sizeof secret},
                            {CKA_KEY_TYPE, &generic, sizeof generic},
                            {CKA_ENCRYPT, &yes, 1},
                            {CKA_VALUE, const_cast<uint8_t*>(keyValue.data()), keyValue.size()}};
    const CK_OBJECT_HANDLE key = addSessionObject(session_, templ, 4);
    // RFC 4231 test case 1.
    const Bytes message = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
    const Bytes mac =
        utils::fromHex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(verify(CKM_SHA256_HMAC, key, message, mac), CKR_OK);
    EXPECT_EQ(verify(CKM_SHA256_HMAC, key, message, mac, true), CKR_OK);
    // A MAC cut to 31 of its 32 bytes is reported as invalid, not as a length error as for the
    // GOST signatures.
    EXPECT_EQ(verify(CKM_SHA256_HMAC, key, message, Bytes(mac.begin(), mac.end() - 1)),
              CKR_SIGNATURE_INVALID);
    Bytes altered = mac;
    // The change is in the last byte, so a comparison that stopped early would wrongly accept it.
    altered.back() ^= 1;
    EXPECT_EQ(verify(CKM_SHA256_HMAC, key, message, altered), CKR_SIGNATURE_INVALID);
}

}  // namespace

}  // namespace verification_functions_test
}  // namespace kamvo
