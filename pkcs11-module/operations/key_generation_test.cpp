/*
 * Generates secret keys through C_GenerateKey and checks them by what they encrypt, since a
 * generated key's value cannot be read back. Random keys are compared with each other, while
 * password keys are compared with keys computed independently, either through OpenSSL and its GOST
 * engine or by an HMAC written out here. The remaining tests follow a key's lifetime in the core
 * and the error codes for unacceptable templates, parameters and login states. The session, the
 * password-key helpers and the one-block ciphers come from the base fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/hex.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/objects/secret_key_material.h"
#include "pkcs11-module/testing/secret_key_test_support.h"

namespace kamvo::testing {
namespace key_generation_test {

namespace {

class KeyGeneration : public SecretKeyTest {
protected:
    // The template is taken by value, so its storage lasts for the whole call; the values its
    // attributes point to must be kept alive by the test.
    CK_RV generate(CK_MECHANISM_TYPE type, std::vector<CK_ATTRIBUTE> templ, CK_OBJECT_HANDLE* key,
                   void* parameter = nullptr, CK_ULONG length = 0) {
        CK_MECHANISM mechanism{type, parameter, length};
        // An empty vector may return a null data pointer, which C_GenerateKey does not accept.
        // This dummy gives it a valid address, and the count of 0 keeps it from being read as an
        // attribute.
        static CK_ATTRIBUTE none;
        return C_GenerateKey(session_, &mechanism, templ.empty() ? &none : templ.data(),
                             templ.size(), key);
    }
    // A failed read is reported but does not stop the test; the 0 returned then usually fails the
    // caller's comparison as well.
    CK_ULONG ulongAttribute(CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type) {
        CK_ULONG value = 0;
        CK_ATTRIBUTE a{type, &value, sizeof value};
        EXPECT_EQ(C_GetAttributeValue(session_, key, &a, 1), CKR_OK);
        return value;
    }
};

TEST_F(KeyGeneration, RandomKeysLiveInTheCoreAndDiffer) {
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
        CK_ULONG bits;
        // Holds a raw pointer to the IV, so the IV buffer has to outlive the table.
        CK_MECHANISM block;  // one block's encryption under the key
    };
    // One buffer serves three modes, each taking the length it needs. The CTR modes for Magma and
    // Kuznyechik take half a block, 4 of 8 bytes and 8 of 16.
    Bytes iv(8, 0x61);
    const Case cases[] = {
        {CKM_AES_KEY_GEN, CKK_AES, 128, {CKM_AES_ECB, nullptr, 0}},
        {CKM_GOST28147_KEY_GEN, CKK_GOST28147, 256, {CKM_KAMVO_GOST28147_CNT, iv.data(), 8}},
        {CKM_KAMVO_MAGMA_KEY_GEN, CKK_KAMVO_MAGMA, 256, {CKM_MAGMA_CTR, iv.data(), 4}},
        {CKM_KUZNYECHIK_KEY_GEN, CKK_KUZNYECHIK, 256, {CKM_KUZNYECHIK_CTR, iv.data(), 8}},
        {CKM_DES3_KEY_GEN, CKK_DES3, 168, {CKM_DES3_ECB, nullptr, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mechanism);
        CK_OBJECT_HANDLE first = 0;
        CK_OBJECT_HANDLE second = 0;
        // With an empty template the mechanism's default length applies, which is what the bits
        // column expects, for example 128 for AES.
        ASSERT_EQ(generate(c.mechanism, {}, &first), CKR_OK);
        ASSERT_EQ(generate(c.mechanism, {}, &second), CKR_OK);
        EXPECT_EQ(ulongAttribute(first, CKA_CLASS), CKO_SECRET_KEY);
        EXPECT_EQ(ulongAttribute(first, CKA_KEY_TYPE), c.keyType);
        EXPECT_EQ(ulongAttribute(first, CKA_VALUE_BITS), c.bits);
        CK_BBOOL local = CK_FALSE;
        // Two separate queries in one array: the first must succeed and the second must fail, so
        // they are sent one at a time.
        CK_ATTRIBUTE query[] = {{CKA_LOCAL, &local, 1}, {CKA_VALUE, nullptr, 0}};
        EXPECT_EQ(C_GetAttributeValue(session_, first, query, 1), CKR_OK);
        EXPECT_EQ(local, CK_TRUE);
        // The null buffer asks only for the value's length, and even that has to be refused.
        EXPECT_NE(C_GetAttributeValue(session_, first, query + 1, 1), CKR_OK);
        const Bytes one = encrypt(c.block, first, kBlock);
        EXPECT_EQ(one.size(), kBlock.size());
        // Equal ciphertexts of the same block under the same IV would mean that both calls
        // produced the same key.
        EXPECT_NE(one, encrypt(c.block, second, kBlock));
        // Decrypting with the same handle shows that the key works in both directions, so the
        // differing ciphertexts are not just noise.
        EXPECT_EQ(decrypt(c.block, first, one), kBlock);
    }
}

// A generated key's value lives in the core only as long as its object: it
// goes with C_DestroyObject, and with the session that held the object.
TEST_F(KeyGeneration, CoreKeyGoesWithItsObject) {
    // Looks up the core handle behind an object. The guard lasts only as long as the lambda, so
    // the session is released before the PKCS#11 calls that follow, and the handle is a plain
    // number that can still be queried after its key is gone.
    const auto coreKeyOf = [&](CK_OBJECT_HANDLE key) {
        SessionGuard guard(session_);
        const Object* object = guard.session()->findObject(guard.slot(), key);
        CryptoHandle handle = 0;
        EXPECT_TRUE(object != nullptr && coreHandleOf(object, &handle));
        return handle;
    };
    CK_OBJECT_HANDLE random = 0;
    ASSERT_EQ(generate(CKM_AES_KEY_GEN, {}, &random), CKR_OK);
    const CryptoHandle randomCore = coreKeyOf(random);
    // Made from a password, so both ways of obtaining key bytes are covered. This key is left for
    // the session's end, while the random one is destroyed explicitly.
    const CryptoHandle passwordCore = coreKeyOf(passwordKey(CKK_KUZNYECHIK));
    EXPECT_TRUE(keyRegistered(randomCore));
    EXPECT_TRUE(keyRegistered(passwordCore));

    ASSERT_EQ(C_DestroyObject(session_, random), CKR_OK);
    EXPECT_FALSE(keyRegistered(randomCore));
    // Destroying one object must not take the other object's core key with it.
    EXPECT_TRUE(keyRegistered(passwordCore));
    ASSERT_EQ(C_CloseSession(session_), CKR_OK);
    EXPECT_FALSE(keyRegistered(passwordCore));
}

// HMAC with GOST R 34.11-94 as the module keys it: the hash's bytes most
// significant first, the reverse of the engine's md_gost94 output.
Bytes hmacGost94MostSignificantFirst(const Bytes& key, const Bytes& data) {
    const EVP_MD* md = ENGINE_get_digest(gostpeer::engine(), NID_id_GostR3411_94);
    const auto hash = [&](const Bytes& input) {
        Bytes out = gostpeer::digest(NID_id_GostR3411_94, input);
        std::reverse(out.begin(), out.end());
        return out;
    };
    // The usual HMAC key preparation: a key longer than the 32-byte block is hashed first, a
    // shorter one is used as it is, and zeros fill the rest. The 8-byte password in the test below
    // therefore gets 24 zero bytes.
    Bytes block = key.size() > 32 ? hash(key) : key;
    block.resize(static_cast<size_t>(EVP_MD_get_block_size(md)), 0);
    Bytes inner = block;
    Bytes outer = block;
    for (size_t i = 0; i < block.size(); ++i) {
        // The standard inner and outer HMAC pads, applied to the entire padded block.
        inner[i] ^= 0x36;
        outer[i] ^= 0x5C;
    }
    inner.insert(inner.end(), data.begin(), data.end());
    // The inner hash is already reversed when it enters the outer one. Reversing only the final
    // output of an ordinary HMAC would therefore give a different result.
    const Bytes innerHash = hash(inner);
    outer.insert(outer.end(), innerHash.begin(), innerHash.end());
    return hash(outer);
}

TEST_F(KeyGeneration, Gost94PasswordKeysFollowTheModulesHmac) {
    const Bytes password = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
    const std::string salt = kSalt;
    Bytes u(salt.begin(), salt.end());
    // PBKDF2 appends the block number to the salt as four bytes, most significant first. One
    // 32-byte hash covers the whole 256-bit key, so block 1 is the only one needed.
    for (const uint8_t byte : {0, 0, 0, 1}) {
        u.push_back(byte);
    }
    Bytes expected(32, 0);
    for (CK_ULONG i = 0; i < kIterations; ++i) {
        // Each round feeds the previous HMAC output back in, and expected collects the XOR of all
        // rounds. The first round works on the salt with its block number.
        u = hmacGost94MostSignificantFirst(password, u);
        for (size_t j = 0; j < 32; ++j) {
            expected[j] ^= u[j];
        }
    }
    // This call names the PRF without a hash parameter set, which selects the module's own HMAC
    // form. The next test supplies the set and expects the other result.
    const CK_OBJECT_HANDLE key = passwordKey(CKK_KUZNYECHIK, {}, CKP_PKCS5_PBKD2_HMAC_GOSTR3411);
    EXPECT_EQ(moduleBlock(CKK_KUZNYECHIK, key), opensslBlock(CKK_KUZNYECHIK, expected));
}

// Named with its hash parameter set, as the standard has it, the GOST R
// 34.11-94 PRF is the HMAC OpenSSL computes.
TEST_F(KeyGeneration, Gost94PasswordKeysWithTheirParameterSetEqualOpenSslPbkdf2) {
    // Ends the test here if the GOST engine is absent, since the expected bytes could not be
    // computed without it.
    ASSERT_NE(gostpeer::engine(), nullptr);
    const Bytes expected = passwordKeyBytes(NID_id_GostR3411_94);
    Bytes cryptoProSet = utils::fromHex("06072A850302021E01");
    // The parameter structure only points to the salt and password, so both must stay in place
    // until the last call below.
    static const std::string salt = kSalt;
    const std::string password = "password";
    CK_KAMVO_PBKD2_PARAMS parameters =
        pbkdf2Parameters(password, salt, kIterations, CKP_PKCS5_PBKD2_HMAC_GOSTR3411);
    parameters.pPrfData = cryptoProSet.data();
    parameters.ulPrfDataLen = cryptoProSet.size();
    CK_MECHANISM mechanism{CKM_PKCS5_PBKD2, &parameters, sizeof parameters};
    const CK_KEY_TYPE keyType = CKK_KUZNYECHIK;
    CK_ATTRIBUTE templ[] = {attribute(CKA_KEY_TYPE, &keyType, sizeof keyType)};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(C_GenerateKey(session_, &mechanism, templ, 1, &key), CKR_OK);
    EXPECT_EQ(moduleBlock(CKK_KUZNYECHIK, key), opensslBlock(CKK_KUZNYECHIK, expected));
    Bytes cipherSet = utils::fromHex("06072A850302021F01");
    // The mechanism still points to the same structure, so changing these two fields is enough to
    // repeat the call with another set. This one is not accepted for the hash, and the key must be
    // refused rather than derived with a default.
    parameters.pPrfData = cipherSet.data();
    parameters.ulPrfDataLen = cipherSet.size();
    EXPECT_EQ(C_GenerateKey(session_, &mechanism, templ, 1, &key), CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(KeyGeneration, PasswordKeysEqualOpenSslPbkdf2) {
    ASSERT_NE(gostpeer::engine(), nullptr);
    // Pairs the module's PRF constant with the OpenSSL digest that has to give the same bytes.
    struct Prf {
        CK_ULONG prf;
        int digest;
    };
    for (const Prf prf : {Prf{CKP_PKCS5_PBKD2_HMAC_GOSTR3411_12_256, NID_id_GostR3411_2012_256},
                          Prf{CKP_PKCS5_PBKD2_HMAC_GOSTR3411_12_512, NID_id_GostR3411_2012_512}}) {
        // Computed once for each PRF, because PBKDF2 yields the same 32 bytes whatever cipher they
        // are meant for. Four key types under two PRFs make eight keys.
        const Bytes expected = passwordKeyBytes(prf.digest);
        for (const CK_KEY_TYPE keyType :
             {CKK_GOST28147, CKK_KAMVO_MAGMA, CKK_KUZNYECHIK, CKK_AES}) {
            SCOPED_TRACE(std::to_string(prf.prf) + " " + std::to_string(keyType));
            const CK_OBJECT_HANDLE key = passwordKey(keyType, {}, prf.prf);
            EXPECT_EQ(moduleBlock(keyType, key), opensslBlock(keyType, expected));
            // No length was requested, so this also pins the 256-bit default of password keys, for
            // AES too.
            EXPECT_EQ(ulongAttribute(key, CKA_VALUE_BITS), 256u);
        }
    }
}

TEST_F(KeyGeneration, TemplateAndParameterRefusals) {
    // Attributes hold pointers, so each value used in the table needs a named variable that
    // outlives it.
    const CK_ULONG bits200 = 200;
    const CK_ULONG bits256 = 256;
    const Bytes value(16, 1);
    const CK_ULONG valueLength = 16;
    const CK_KEY_TYPE rsa = CKK_RSA;
    const CK_OBJECT_CLASS data = CKO_DATA;
    std::string salt = "salt";
    std::string password = "pw";
    // Fills a structure with one iteration, which is enough because these cases look at status
    // codes and not at the derived bytes. Salt and password are captured by reference, so the
    // pointers refer to the strings above and not to copies.
    const auto pbkdf2 = [&](CK_ULONG saltSource, CK_ULONG prf) {
        return CK_KAMVO_PBKD2_PARAMS{saltSource,
                                     reinterpret_cast<CK_BYTE_PTR>(salt.data()),
                                     salt.size(),
                                     1,
                                     prf,
                                     nullptr,
                                     0,
                                     reinterpret_cast<CK_UTF8CHAR_PTR>(password.data()),
                                     password.size()};
    };
    CK_KAMVO_PBKD2_PARAMS good = pbkdf2(1, CKP_PKCS5_PBKD2_HMAC_GOSTR3411_12_256);
    CK_KAMVO_PBKD2_PARAMS otherSource = pbkdf2(2, CKP_PKCS5_PBKD2_HMAC_GOSTR3411_12_256);
    CK_KAMVO_PBKD2_PARAMS unknownPrf = pbkdf2(1, 0x55);
    const CK_KEY_TYPE aes = CKK_AES;
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        std::vector<CK_ATTRIBUTE> templ;
        void* parameter;
        CK_ULONG parameterLength;
        CK_RV expected;
    };
    // Each row breaks one rule and is otherwise acceptable, so the expected code belongs to that
    // rule. The rows that test PBKDF2 parameters carry a valid AES key type, because the key type
    // is checked first and would otherwise hide the parameter error. The length conflict comes
    // from 16 bytes being 128 bits, not 256.
    const Case cases[] = {
        {"AES of 200 bits",
         CKM_AES_KEY_GEN,
         {attribute(CKA_VALUE_BITS, &bits200, 8)},
         nullptr,
         0,
         CKR_TEMPLATE_INCONSISTENT},
        {"a value",
         CKM_AES_KEY_GEN,
         {attribute(CKA_VALUE, value.data(), 16)},
         nullptr,
         0,
         CKR_TEMPLATE_INCONSISTENT},
        {"a value length other than the bits",
         CKM_AES_KEY_GEN,
         {attribute(CKA_VALUE_LEN, &valueLength, 8), attribute(CKA_VALUE_BITS, &bits256, 8)},
         nullptr,
         0,
         CKR_TEMPLATE_INCONSISTENT},
        {"another class",
         CKM_AES_KEY_GEN,
         {attribute(CKA_CLASS, &data, 8)},
         nullptr,
         0,
         CKR_TEMPLATE_INCONSISTENT},
        {"PBKDF2 without a key type",
         CKM_PKCS5_PBKD2,
         {},
         &good,
         sizeof good,
         CKR_TEMPLATE_INCONSISTENT},
        {"PBKDF2 for RSA",
         CKM_PKCS5_PBKD2,
         {attribute(CKA_KEY_TYPE, &rsa, 8)},
         &good,
         sizeof good,
         CKR_TEMPLATE_INCONSISTENT},
        {"PBKDF2 salt source 2",
         CKM_PKCS5_PBKD2,
         {attribute(CKA_KEY_TYPE, &aes, 8)},
         &otherSource,
         sizeof otherSource,
         CKR_ARGUMENTS_BAD},
        {"PBKDF2 parameter too long",
         CKM_PKCS5_PBKD2,
         {attribute(CKA_KEY_TYPE, &aes, 8)},
         &good,
         sizeof good + 4,
         CKR_ARGUMENTS_BAD},
        {"PBKDF2 unknown PRF",
         CKM_PKCS5_PBKD2,
         {attribute(CKA_KEY_TYPE, &aes, 8)},
         &unknownPrf,
         sizeof unknownPrf,
         CKR_MECHANISM_INVALID},
        {"a cipher mechanism", CKM_AES_ECB, {}, nullptr, 0, CKR_MECHANISM_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(generate(c.mechanism, c.templ, &key, c.parameter, c.parameterLength), c.expected);
    }
    CK_OBJECT_HANDLE key = 0;
    // The same good parameters as in the refused rows succeed with a supported key type, which
    // shows that those refusals came from what each row changed.
    EXPECT_EQ(
        generate(CKM_PKCS5_PBKD2, {attribute(CKA_KEY_TYPE, &aes, 8)}, &key, &good, sizeof good),
        CKR_OK);

    // Random keys need the user; password keys do not.
    ASSERT_EQ(C_Logout(session_), CKR_OK);
    // The template is valid, so the login state is the only reason left for a refusal.
    EXPECT_EQ(generate(CKM_GOST28147_KEY_GEN, {}, &key), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(
        generate(CKM_PKCS5_PBKD2, {attribute(CKA_KEY_TYPE, &aes, 8)}, &key, &good, sizeof good),
        CKR_OK);
}

}  // namespace

}  // namespace key_generation_test
}  // namespace kamvo::testing
