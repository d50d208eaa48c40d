#pragma once

// A logged-in session on the simulated token with the helpers the tests of
// the secret-key entry points share: keys made from a password (PBKDF2,
// computed independently with OpenSSL and the GOST engine's digests),
// one-call encryption and decryption, and the same ciphers on the OpenSSL
// side.

#include "pki/crypto/gost_engine_peer.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/testing/module_fixture_test_support.h"
#include "pkcs11-module/testing/openssl_pbkdf2_test_support.h"

namespace kamvo::testing {

// The DER OIDs of GOST 28147-89 parameter sets.
inline const Bytes kCryptoProAOid = oid::Der(oid::kGost28147CryptoProAParamSet).bytes();
inline const Bytes kTc26ZOid = oid::Der(oid::kGost28147ParamSetZ).bytes();

// AES and 3DES through OpenSSL's own ciphers.
inline Bytes opensslCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv,
                           const Bytes& data, bool encrypt = true) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 32);
    int written = 0;
    int tail = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                      encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &written, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + written, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(written + tail));
    return out;
}

class SecretKeyTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        session_ = open();
        ASSERT_EQ(C_Login(session_, CKU_USER, pinBytes(kUserPin), pinLength(kUserPin)), CKR_OK);
    }

    static CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
        return {type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
    }

    // A key of this type from PBKDF2 (HMAC-Streebog-256 unless prf says
    // otherwise); extra attributes go into the template.
    CK_OBJECT_HANDLE passwordKey(CK_KEY_TYPE keyType, std::vector<CK_ATTRIBUTE> extra = {},
                                 CK_ULONG prf = CKP_PKCS5_PBKD2_HMAC_GOSTR3411_12_256,
                                 const std::string& password = "password") {
        static const std::string salt = kSalt;
        CK_KAMVO_PBKD2_PARAMS parameters = pbkdf2Parameters(password, salt, kIterations, prf);
        CK_MECHANISM mechanism{CKM_PKCS5_PBKD2, &parameters, sizeof parameters};
        const CK_BBOOL yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> templ = {
            attribute(CKA_KEY_TYPE, &keyType, sizeof keyType), attribute(CKA_EXTRACTABLE, &yes, 1),
            attribute(CKA_WRAP, &yes, 1), attribute(CKA_UNWRAP, &yes, 1)};
        templ.insert(templ.end(), extra.begin(), extra.end());
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(C_GenerateKey(session_, &mechanism, templ.data(), templ.size(), &key), CKR_OK);
        return key;
    }
    static Bytes passwordKeyBytes(int digestNid = NID_id_GostR3411_2012_256,
                                  const std::string& password = "password") {
        return opensslPbkdf2(digestNid, password, kSalt, kIterations, 32);
    }

    // One-call encryption or decryption; rv receives the answer.
    Bytes crypt(bool encrypt, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const Bytes& data,
                CK_RV* rv = nullptr) {
        CK_RV local = encrypt ? C_EncryptInit(session_, &mechanism, key)
                              : C_DecryptInit(session_, &mechanism, key);
        Bytes out(data.size() + 16);
        CK_ULONG length = out.size();
        if (local == CKR_OK) {
            auto* input = const_cast<CK_BYTE_PTR>(data.data());
            local = encrypt ? C_Encrypt(session_, input, data.size(), out.data(), &length)
                            : C_Decrypt(session_, input, data.size(), out.data(), &length);
        }
        if (rv != nullptr) {
            *rv = local;
        } else {
            EXPECT_EQ(local, CKR_OK);
        }
        out.resize(local == CKR_OK ? length : 0);
        return out;
    }
    Bytes encrypt(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const Bytes& data,
                  CK_RV* rv = nullptr) {
        return crypt(true, mechanism, key, data, rv);
    }
    Bytes decrypt(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const Bytes& data,
                  CK_RV* rv = nullptr) {
        return crypt(false, mechanism, key, data, rv);
    }

    // One block under a key held by the module, in a mode OpenSSL has for its
    // type (GOST 28147-89 keys with the TC 26 set of the module's default).
    Bytes moduleBlock(CK_KEY_TYPE keyType, CK_OBJECT_HANDLE key) {
        Bytes iv(keyType == CKK_KAMVO_MAGMA ? 4 : 8, 0x11);
        CK_MECHANISM mechanism{0, iv.data(), iv.size()};
        switch (keyType) {
            case CKK_GOST28147:
                mechanism.mechanism = CKM_KAMVO_GOST28147_CNT;
                break;
            case CKK_KAMVO_MAGMA:
                mechanism.mechanism = CKM_MAGMA_CTR;
                break;
            case CKK_KUZNYECHIK:
                mechanism.mechanism = CKM_KUZNYECHIK_CTR;
                break;
            default:
                mechanism = {CKM_AES_ECB, nullptr, 0};
                break;
        }
        return encrypt(mechanism, key, kBlock);
    }
    static Bytes opensslBlock(CK_KEY_TYPE keyType, const Bytes& keyBytes) {
        Bytes iv(keyType == CKK_KAMVO_MAGMA ? 4 : 8, 0x11);
        switch (keyType) {
            case CKK_GOST28147:
                return gostpeer::cipher(NID_gost89_cnt_12, keyBytes, iv, kBlock);
            case CKK_KAMVO_MAGMA:
                return gostpeer::cipher(NID_magma_ctr, keyBytes, iv, kBlock);
            case CKK_KUZNYECHIK:
                return gostpeer::cipher(NID_kuznyechik_ctr, keyBytes, iv, kBlock);
            default:
                return opensslCipher(EVP_aes_256_ecb(), keyBytes, {}, kBlock);
        }
    }

    static constexpr CK_ULONG kIterations = 3;
    static constexpr char kSalt[] = "salty salt";
    inline static const Bytes kBlock = Bytes(16, 0x5A);
    CK_SESSION_HANDLE session_ = 0;
};

}  // namespace kamvo::testing
