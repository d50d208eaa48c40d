/*
 * Tests key wrapping through the public C_ functions, with keys derived from passwords so that the
 * same bytes can be made again in another object or in OpenSSL. A fixture holds a GOST 28147-89
 * wrapping key and a Kuznyechik key, and its helpers wrap, unwrap and read attributes. Since key
 * values are not read back, the tests compare keys by what they encrypt, and blobs by their UKM
 * and encrypted part. The remaining tests pin the refusal codes, the rule for trusted wrapping
 * keys and the ways in which an object must not be turned into another key.
 */
#include <gtest/gtest.h>

#include "pkcs11-module/testing/secret_key_test_support.h"

namespace kamvo::testing {
namespace key_wrap_test {

namespace {

class KeyWrap : public SecretKeyTest {
protected:
    // The base SetUp has to run first, because deriving the keys needs the session it prepares.
    // The password "kek" gives the wrapping key bytes that other tests derive again.
    void SetUp() override {
        SecretKeyTest::SetUp();
        kek_ = passwordKey(CKK_GOST28147, {}, CKP_PKCS5_PBKD2_HMAC_GOSTR3411_12_256, "kek");
        key_ = passwordKey(CKK_KUZNYECHIK);
    }
    Bytes wrap(CK_MECHANISM mechanism, CK_OBJECT_HANDLE kek, CK_OBJECT_HANDLE key,
               CK_RV expected = CKR_OK) {
        // The buffer is larger than the 44 bytes needed, so the resize below shows whether the
        // call reported the true length. A call expected to fail gives back an empty blob.
        Bytes blob(64);
        CK_ULONG length = blob.size();
        EXPECT_EQ(C_WrapKey(session_, &mechanism, kek, key, blob.data(), &length), expected);
        blob.resize(expected == CKR_OK ? length : 0);
        return blob;
    }
    // Unwraps with kek_ in every case and returns the code without checking it, so that callers
    // can expect refusals as well.
    CK_RV unwrap(CK_MECHANISM_TYPE type, Bytes blob, CK_OBJECT_HANDLE* key,
                 std::vector<CK_ATTRIBUTE> templ = {}) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        // An empty vector may return a null data pointer. This dummy gives the call a real address
        // while the count stays 0.
        static CK_ATTRIBUTE none;
        return C_UnwrapKey(session_, &mechanism, kek_, blob.data(), blob.size(),
                           templ.empty() ? &none : templ.data(), templ.size(), key);
    }
    // Suits only attributes stored as one CK_ULONG. A failed read is reported and gives 0.
    CK_ULONG ulongAttribute(CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type) {
        CK_ULONG value = 0;
        CK_ATTRIBUTE a{type, &value, sizeof value};
        EXPECT_EQ(C_GetAttributeValue(session_, key, &a, 1), CKR_OK);
        return value;
    }

    CK_OBJECT_HANDLE kek_ = 0;
    CK_OBJECT_HANDLE key_ = 0;
};

TEST_F(KeyWrap, BlobsUnwrapToTheSameKey) {
    const CK_KEY_TYPE kuznyechik = CKK_KUZNYECHIK;
    // One block encrypted with the original key stands for the key itself: an unwrapped key is the
    // same if it encrypts to this.
    const Bytes expected = moduleBlock(CKK_KUZNYECHIK, key_);
    Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes zeroUkm = wrap({CKM_GOST28147_KEY_WRAP, nullptr, 0}, kek_, key_);
    const Bytes givenUkm = wrap({CKM_GOST28147_KEY_WRAP, ukm.data(), ukm.size()}, kek_, key_);
    const Bytes random1 = wrap({CKM_KAMVO_KEY_WRAP_RANDOM_UKM, nullptr, 0}, kek_, key_);
    const Bytes random2 = wrap({CKM_KAMVO_KEY_WRAP_RANDOM_UKM, nullptr, 0}, kek_, key_);
    ASSERT_EQ(zeroUkm.size(), 44u);
    EXPECT_EQ(Bytes(zeroUkm.begin(), zeroUkm.begin() + 8), Bytes(8, 0));
    EXPECT_EQ(Bytes(givenUkm.begin(), givenUkm.begin() + 8), ukm);
    // Two wraps of the same key under the same KEK must differ in their UKM, which shows that it
    // is drawn anew for each call.
    EXPECT_NE(Bytes(random1.begin(), random1.begin() + 8),
              Bytes(random2.begin(), random2.begin() + 8));
    int round = 0;
    for (const Bytes* blob : {&zeroUkm, &givenUkm, &random1, &random2}) {
        SCOPED_TRACE(round);
        CK_OBJECT_HANDLE unwrapped = 0;
        // Rounds 0 and 2 unwrap with the first mechanism, rounds 1 and 3 with the random one. So
        // the blob with the given UKM is unwrapped by the random mechanism and random1 by the
        // plain one, which shows that a blob isn't tied to the mechanism that made it.
        ASSERT_EQ(unwrap(round++ % 2 == 0 ? CKM_GOST28147_KEY_WRAP : CKM_KAMVO_KEY_WRAP_RANDOM_UKM,
                         *blob, &unwrapped, {attribute(CKA_KEY_TYPE, &kuznyechik, 8)}),
                  CKR_OK);
        EXPECT_EQ(moduleBlock(CKK_KUZNYECHIK, unwrapped), expected);
        EXPECT_EQ(ulongAttribute(unwrapped, CKA_VALUE_BITS), 256u);
    }

    // Without a key type the key is a GOST 28147-89 key.
    CK_OBJECT_HANDLE gost = 0;
    ASSERT_EQ(unwrap(CKM_GOST28147_KEY_WRAP, givenUkm, &gost), CKR_OK);
    EXPECT_EQ(ulongAttribute(gost, CKA_KEY_TYPE), CKK_GOST28147);

    // A changed byte anywhere spoils the blob.
    for (const size_t at : {size_t{0}, size_t{20}, size_t{43}}) {
        Bytes altered = givenUkm;
        altered[at] ^= 0x04;
        CK_OBJECT_HANDLE none = 0;
        EXPECT_EQ(unwrap(CKM_GOST28147_KEY_WRAP, altered, &none), CKR_WRAPPED_KEY_INVALID) << at;
        // A failed unwrap must leave the caller's handle as it was.
        EXPECT_EQ(none, 0u);
    }
    CK_OBJECT_HANDLE none = 0;
    // Forty bytes are a blob without its MAC. The length is refused before anything is decrypted,
    // hence a different code from that of an altered blob.
    EXPECT_EQ(unwrap(CKM_GOST28147_KEY_WRAP, Bytes(givenUkm.begin(), givenUkm.begin() + 40), &none),
              CKR_WRAPPED_KEY_LEN_RANGE);
}

// The wrapped key is the key's bytes encrypted block by block under the
// parameter set the KEK names. OpenSSL's GOST engine encrypts the same
// bytes under the same set as the judge (one CBC block from a zero IV is
// one ECB block).
TEST_F(KeyWrap, TheKeksParameterSetDecides) {
    // The same password and hash as for the fixture's KEK, so OpenSSL works with the bytes the
    // module holds.
    const Bytes kekBytes = passwordKeyBytes(NID_id_GostR3411_2012_256, "kek");
    const Bytes keyBytes = passwordKeyBytes();
    const auto opensslEcb = [&](const char* paramSet) {
        gostpeer::setCipherParams(paramSet);
        Bytes encrypted;
        // 32 bytes of key make four blocks of 8. Each gets its own call with a zero IV, since one
        // call over all of them would chain the blocks and no longer match ECB.
        for (size_t at = 0; at < keyBytes.size(); at += 8) {
            const Bytes block(keyBytes.begin() + static_cast<std::ptrdiff_t>(at),
                              keyBytes.begin() + static_cast<std::ptrdiff_t>(at + 8));
            const Bytes out = gostpeer::cipher(NID_gost89_cbc, kekBytes, Bytes(8, 0), block);
            encrypted.insert(encrypted.end(), out.begin(), out.end());
        }
        return encrypted;
    };
    Bytes ukm(8, 0x42);
    const CK_MECHANISM mechanism{CKM_GOST28147_KEY_WRAP, ukm.data(), ukm.size()};
    const struct {
        const Bytes* oid;
        const char* paramSet;
    } cases[] = {{&kCryptoProAOid, "id-Gost28147-89-CryptoPro-A-ParamSet"},
                 {&kTc26ZOid, "id-tc26-gost-28147-param-Z"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paramSet);
        // Each case derives the KEK from the same password, so its bytes equal kekBytes and the
        // parameter set is all that changes between the cases.
        const CK_OBJECT_HANDLE kek = passwordKey(
            CKK_GOST28147, {attribute(CKA_GOST28147_PARAMS, c.oid->data(), c.oid->size())},
            CKP_PKCS5_PBKD2_HMAC_GOSTR3411_12_256, "kek");
        const Bytes blob = wrap(mechanism, kek, key_);
        ASSERT_EQ(blob.size(), 44u);
        EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), ukm);
        // Bytes 8 to 39 hold the encrypted key. The 4-byte MAC after them isn't compared here.
        EXPECT_EQ(Bytes(blob.begin() + 8, blob.begin() + 40), opensslEcb(c.paramSet));
    }
    // The last case left the engine on the other set; this puts it back on CryptoPro-A for
    // whatever runs next.
    gostpeer::setCipherParams("id-Gost28147-89-CryptoPro-A-ParamSet");
}

TEST_F(KeyWrap, SizesAndRefusals) {
    CK_MECHANISM mechanism{CKM_GOST28147_KEY_WRAP, nullptr, 0};
    CK_ULONG length = 0;
    // With no output buffer the call succeeds and reports the length, even though length came in
    // as 0.
    EXPECT_EQ(C_WrapKey(session_, &mechanism, kek_, key_, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 44u);
    // One byte short of 44: the call must refuse and still report the length that is needed.
    Bytes blob(43);
    length = blob.size();
    EXPECT_EQ(C_WrapKey(session_, &mechanism, kek_, key_, blob.data(), &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 44u);

    Bytes ukm(8, 1);
    // A pointer with length 0 is half a parameter and is refused. The next line gives a
    // well-formed UKM to the mechanism that draws its own.
    wrap({CKM_GOST28147_KEY_WRAP, ukm.data(), 0}, kek_, key_, CKR_MECHANISM_PARAM_INVALID);
    wrap({CKM_KAMVO_KEY_WRAP_RANDOM_UKM, ukm.data(), 8}, kek_, key_, CKR_MECHANISM_PARAM_INVALID);

    const CK_BBOOL no = CK_FALSE;
    const CK_OBJECT_HANDLE kept = passwordKey(CKK_AES, {attribute(CKA_EXTRACTABLE, &no, 1)});
    wrap(mechanism, kek_, kept, CKR_KEY_UNEXTRACTABLE);
    const CK_OBJECT_HANDLE notKek = passwordKey(CKK_GOST28147, {attribute(CKA_WRAP, &no, 1)});
    wrap(mechanism, notKek, key_, CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
    // key_ gets as far as the KEK type check, which comes after the class and CKA_WRAP checks.
    // That explains the code here, which differs from the one for notKek.
    wrap(mechanism, key_, kek_, CKR_KEY_TYPE_INCONSISTENT);  // a Kuznyechik KEK
    CK_OBJECT_HANDLE generated = 0;
    CK_MECHANISM des3{CKM_DES3_KEY_GEN, nullptr, 0};
    const CK_BBOOL yes = CK_TRUE;
    // The DES3 key has to be extractable, because that check comes before the one on the type and
    // would otherwise hide the code expected here.
    CK_ATTRIBUTE extractable = attribute(CKA_EXTRACTABLE, &yes, 1);
    ASSERT_EQ(C_GenerateKey(session_, &des3, &extractable, 1, &generated), CKR_OK);
    wrap(mechanism, kek_, generated, CKR_KEY_TYPE_INCONSISTENT);
    wrap(mechanism, kek_, 0x12345, CKR_KEY_HANDLE_INVALID);
}

// A key kept for trusted wrapping keys leaves only under one, and only the
// security officer makes a key trusted.
TEST_F(KeyWrap, KeyForTrustedWrappingKeysNeedsATrustedOne) {
    const CK_BBOOL yes = CK_TRUE;
    const CK_MECHANISM mechanism{CKM_GOST28147_KEY_WRAP, nullptr, 0};
    const CK_ATTRIBUTE trustedMark = attribute(CKA_TRUSTED, &yes, 1);
    // Its own password gives this key other bytes than key_, so the comparison at the end of the
    // test can't succeed by mixing the two up.
    const CK_OBJECT_HANDLE guarded =
        passwordKey(CKK_KUZNYECHIK, {attribute(CKA_WRAP_WITH_TRUSTED, &yes, 1)},
                    CKP_PKCS5_PBKD2_HMAC_GOSTR3411_12_256, "guarded");
    wrap(mechanism, kek_, guarded, CKR_KEY_NOT_WRAPPABLE);

    // The user can make no trusted key, neither generated nor unwrapped.
    const std::string password = "kek";
    const std::string salt = kSalt;
    CK_KAMVO_PBKD2_PARAMS parameters = pbkdf2Parameters(password, salt, kIterations);
    CK_MECHANISM derivation{CKM_PKCS5_PBKD2, &parameters, sizeof parameters};
    const CK_KEY_TYPE gost = CKK_GOST28147;
    // Password, salt and iterations are those of the fixture's KEK, so the trusted key made later
    // from this template has the bytes of kek_ and differs by its mark.
    std::vector<CK_ATTRIBUTE> trustedKek = {attribute(CKA_KEY_TYPE, &gost, sizeof gost),
                                            attribute(CKA_WRAP, &yes, 1),
                                            attribute(CKA_UNWRAP, &yes, 1), trustedMark};
    CK_OBJECT_HANDLE refused = 0;
    EXPECT_EQ(C_GenerateKey(session_, &derivation, trustedKek.data(), trustedKek.size(), &refused),
              CKR_ATTRIBUTE_READ_ONLY);
    // The inner wrap must succeed, so the blob is valid and the refusal can come only from the
    // trust mark in the template.
    EXPECT_EQ(unwrap(CKM_GOST28147_KEY_WRAP, wrap(mechanism, kek_, key_), &refused,
                     {attribute(CKA_KEY_TYPE, &gost, sizeof gost), trustedMark}),
              CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(refused, 0u);

    ASSERT_EQ(C_Logout(session_), CKR_OK);
    // The same template and derivation that failed for the user must now succeed; the login is all
    // that has changed.
    ASSERT_EQ(C_Login(session_, CKU_SO, pinBytes(kSoPin), pinLength(kSoPin)), CKR_OK);
    CK_OBJECT_HANDLE trusted = 0;
    ASSERT_EQ(C_GenerateKey(session_, &derivation, trustedKek.data(), trustedKek.size(), &trusted),
              CKR_OK);
    const Bytes blob = wrap(mechanism, trusted, guarded);
    ASSERT_EQ(blob.size(), 44u);
    // The blob is the guarded key's: the untrusted KEK of the same bytes
    // unwraps it into a key that encrypts alike.
    const CK_KEY_TYPE kuznyechik = CKK_KUZNYECHIK;
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(unwrap(CKM_GOST28147_KEY_WRAP, blob, &unwrapped,
                     {attribute(CKA_KEY_TYPE, &kuznyechik, sizeof kuznyechik)}),
              CKR_OK);
    EXPECT_EQ(moduleBlock(CKK_KUZNYECHIK, unwrapped), moduleBlock(CKK_KUZNYECHIK, guarded));
}

// The road a caller took to a key it must not have: a copy of a data object
// made into a secret key that names the core key of an unextractable key.
TEST_F(KeyWrap, NoCopyOrChangeReachesAnUnextractableKey) {
    const CK_BBOOL no = CK_FALSE;
    const CK_BBOOL yes = CK_TRUE;
    // The target of the attempt: a key that wrapping refuses directly. The reads below show that
    // its core key number is visible to the caller and that its extractable flag is off.
    const CK_OBJECT_HANDLE locked =
        passwordKey(CKK_GOST28147, {attribute(CKA_EXTRACTABLE, &no, 1)});
    wrap({CKM_GOST28147_KEY_WRAP, nullptr, 0}, kek_, locked, CKR_KEY_UNEXTRACTABLE);
    uint32_t coreKey = 0;
    CK_ATTRIBUTE objectId = attribute(CKA_OBJECT_ID, &coreKey, sizeof coreKey);
    ASSERT_EQ(C_GetAttributeValue(session_, locked, &objectId, 1), CKR_OK);
    EXPECT_EQ(ulongAttribute(locked, CKA_VALUE_LEN), 32u);
    CK_BBOOL flag = CK_TRUE;
    CK_ATTRIBUTE extractable = attribute(CKA_EXTRACTABLE, &flag, 1);
    ASSERT_EQ(C_GetAttributeValue(session_, locked, &extractable, 1), CKR_OK);
    EXPECT_EQ(flag, CK_FALSE);

    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    const CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    const CK_KEY_TYPE gost = CKK_GOST28147;
    const CK_ULONG bits = 256;
    // A data object has no key behind it, so it serves as the raw material. It is marked sensitive
    // so that the cases below can try to take the mark away.
    std::vector<CK_ATTRIBUTE> dataTemplate = {attribute(CKA_CLASS, &dataClass, sizeof dataClass),
                                              attribute(CKA_SENSITIVE, &yes, 1),
                                              attribute(CKA_LABEL, "d", 1)};
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(C_CreateObject(session_, dataTemplate.data(), dataTemplate.size(), &data), CKR_OK);

    // Every attribute that says what an object is, or which key it stands
    // for, is refused in a copy's template; where the copy lives may change.
    const struct {
        const char* name;
        CK_ATTRIBUTE change;
        CK_RV copy;
    } cases[] = {
        {"class", attribute(CKA_CLASS, &secretClass, sizeof secretClass), CKR_ATTRIBUTE_READ_ONLY},
        {"key type", attribute(CKA_KEY_TYPE, &gost, sizeof gost), CKR_ATTRIBUTE_READ_ONLY},
        {"core key", attribute(CKA_OBJECT_ID, &coreKey, sizeof coreKey), CKR_ATTRIBUTE_READ_ONLY},
        {"extractable", attribute(CKA_EXTRACTABLE, &yes, 1), CKR_ATTRIBUTE_READ_ONLY},
        {"never extractable", attribute(CKA_NEVER_EXTRACTABLE, &no, 1), CKR_ATTRIBUTE_READ_ONLY},
        {"local", attribute(CKA_LOCAL, &yes, 1), CKR_ATTRIBUTE_READ_ONLY},
        {"always sensitive", attribute(CKA_ALWAYS_SENSITIVE, &no, 1), CKR_ATTRIBUTE_READ_ONLY},
        {"sign", attribute(CKA_SIGN, &yes, 1), CKR_ATTRIBUTE_READ_ONLY},
        {"derive", attribute(CKA_DERIVE, &yes, 1), CKR_ATTRIBUTE_READ_ONLY},
        {"value bits", attribute(CKA_VALUE_BITS, &bits, sizeof bits), CKR_ATTRIBUTE_READ_ONLY},
        {"no longer sensitive", attribute(CKA_SENSITIVE, &no, 1), CKR_ATTRIBUTE_READ_ONLY},
        {"private", attribute(CKA_PRIVATE, &yes, 1), CKR_OK},
        {"label", attribute(CKA_LABEL, "copy", 4), CKR_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CK_ATTRIBUTE change = c.change;
        // A fresh handle for each case, while data is the same object throughout: a label or
        // private mark accepted in one round stays for the next.
        CK_OBJECT_HANDLE copy = 0;
        EXPECT_EQ(C_CopyObject(session_, data, &change, 1, &copy), c.copy);
        // A change in place leaves the object what it was.
        const CK_RV set = C_SetAttributeValue(session_, data, &change, 1);
        // Either answer is allowed for a change in place, as the cases differ in this. What counts
        // are the checks after it: still a data object, with no core key and no extractable mark.
        EXPECT_TRUE(set == CKR_OK || set == CKR_ATTRIBUTE_READ_ONLY) << set;
        EXPECT_EQ(ulongAttribute(data, CKA_CLASS), CKO_DATA);
        CK_ATTRIBUTE none[] = {{CKA_OBJECT_ID, nullptr, 0}, {CKA_EXTRACTABLE, nullptr, 0}};
        // The return code is left aside because one of the two attributes is missing from the
        // object. The reported lengths carry the answer: 0 for an empty value,
        // CK_UNAVAILABLE_INFORMATION for an absent one.
        C_GetAttributeValue(session_, data, none, 2);
        EXPECT_EQ(none[0].ulValueLen, 0u);
        EXPECT_EQ(none[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
        // Nor does a secret key made here take any change.
        EXPECT_NE(C_SetAttributeValue(session_, locked, &change, 1), CKR_OK);
    }
    CK_ATTRIBUTE sensitive = attribute(CKA_SENSITIVE, &no, 1);
    // The loop accepts two codes for a change in place; for dropping the sensitive mark this pins
    // the exact one.
    EXPECT_EQ(C_SetAttributeValue(session_, data, &sensitive, 1), CKR_ATTRIBUTE_READ_ONLY);

    // The whole forgery in one template still finds nothing to wrap.
    std::vector<CK_ATTRIBUTE> forged = {attribute(CKA_CLASS, &secretClass, sizeof secretClass),
                                        attribute(CKA_KEY_TYPE, &gost, sizeof gost),
                                        attribute(CKA_OBJECT_ID, &coreKey, sizeof coreKey),
                                        attribute(CKA_EXTRACTABLE, &yes, 1),
                                        attribute(CKA_VALUE_BITS, &bits, sizeof bits)};
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(C_CopyObject(session_, data, forged.data(), forged.size(), &copy),
              CKR_ATTRIBUTE_READ_ONLY);
    // After all attempts data is still no secret key, so wrapping stops at the class check, before
    // it looks at CKA_EXTRACTABLE.
    wrap({CKM_GOST28147_KEY_WRAP, nullptr, 0}, kek_, data, CKR_KEY_NOT_WRAPPABLE);
}

}  // namespace

}  // namespace key_wrap_test
}  // namespace kamvo::testing
