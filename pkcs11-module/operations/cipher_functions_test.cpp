/*
 * Runs the exported cipher functions against a test card and compares their results with OpenSSL
 * and its GOST engine. The fixture supplies password-derived keys and the card's command
 * transcript, and the tests use the same key bytes on the peer side. Besides the ciphertexts, they
 * pin down which calls keep an operation and which end it, mostly by making a further call and
 * looking at its code. The remaining tests cover generated IVs, MAC checking, the data limit of
 * GOST 28147-89 keys and refused mechanisms.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/testing/secret_key_test_support.h"

namespace kamvo::testing {
namespace cipher_functions_test {

namespace {

class CipherFunctions : public SecretKeyTest {
protected:
    // Counts the GET CHALLENGE commands in the transcript by their four header bytes, whatever
    // length was asked for. Clear the transcript first if only later commands should count.
    int getChallenges() const {
        const auto sent = card_.transcriptHex();
        return static_cast<int>(std::count_if(sent.begin(), sent.end(), [](const std::string& c) {
            return c.rfind("00840000", 0) == 0;
        }));
    }
    // The OID picks the substitution boxes. counterOff sets CKA_HAS_RESET to true, which switches
    // the key's data limit off, as the tests with more than 4 MiB rely on.
    CK_OBJECT_HANDLE gostKey(const Bytes& oid, bool counterOff) {
        const CK_BBOOL reset = counterOff ? CK_TRUE : CK_FALSE;
        return passwordKey(CKK_GOST28147, {attribute(CKA_GOST28147_PARAMS, oid.data(), oid.size()),
                                           attribute(CKA_HAS_RESET, &reset, 1)});
    }
};

// Gives reproducible data without long runs of equal bytes: 3, 10, 17 and so on, wrapping after
// 255 at index 36 to 6. The sequence repeats every 256 bytes.
Bytes pattern(size_t length) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return data;
}

// AES in CFB with 64-bit segments over OpenSSL's AES block, which has no
// such mode of its own; whole segments only.
Bytes aesCfb64(const Bytes& key, const Bytes& iv, const Bytes& data) {
    // shift is the 16-byte register that is encrypted for each segment, starting as the IV.
    Bytes shift = iv;
    Bytes out;
    for (size_t at = 0; at + 8 <= data.size(); at += 8) {
        // The block cipher yields 16 bytes of which only the first 8 are used as key stream for
        // this segment.
        const Bytes stream = opensslCipher(EVP_aes_256_ecb(), key, {}, shift);
        for (size_t i = 0; i < 8; ++i) {
            out.push_back(static_cast<uint8_t>(data[at + i] ^ stream[i]));
        }
        // The register drops its oldest 8 bytes and takes in the ciphertext just made, so it is 16
        // bytes long again for the next round.
        shift.erase(shift.begin(), shift.begin() + 8);
        shift.insert(shift.end(), out.end() - 8, out.end());
    }
    return out;
}

TEST_F(CipherFunctions, CiphertextsMatchOpenSslBothWays) {
    ASSERT_NE(gostpeer::engine(), nullptr);
    const Bytes key = passwordKeyBytes();
    const Bytes data = pattern(3000);  // past the 1024 bytes after which GOST keys are meshed
    // 1024 bytes are whole blocks for 8-byte and 16-byte ciphers alike, as the modes without
    // padding need; the 3000 bytes of data end in a partial 16-byte block.
    const Bytes block16 = pattern(1024);
    struct Case {
        const char* name;
        CK_KEY_TYPE keyType;
        CK_MECHANISM_TYPE mechanism;
        Bytes iv;
        int nid;                   // an engine cipher, or 0
        const EVP_CIPHER* cipher;  // else one of OpenSSL's own, or null for CFB64
        const Bytes& data;
    };
    // The counter modes of Magma and Kuznyechik take an IV of half a block, 4 and 8 bytes, while
    // their CBC modes take a whole block.
    const Case cases[] = {
        {"GOST 28147-89 gamma", CKK_GOST28147, CKM_KAMVO_GOST28147_CNT, Bytes(8, 0x21),
         NID_gost89_cnt, nullptr, data},
        {"GOST 28147-89 CFB", CKK_GOST28147, CKM_KAMVO_GOST28147_CFB, Bytes(8, 0x22),
         NID_id_Gost28147_89, nullptr, data},
        {"Magma CTR", CKK_KAMVO_MAGMA, CKM_MAGMA_CTR, Bytes(4, 0x23), NID_magma_ctr, nullptr, data},
        {"Magma CBC", CKK_KAMVO_MAGMA, CKM_MAGMA_CBC, Bytes(8, 0x24), NID_magma_cbc, nullptr,
         block16},
        {"Kuznyechik CTR", CKK_KUZNYECHIK, CKM_KUZNYECHIK_CTR, Bytes(8, 0x25), NID_kuznyechik_ctr,
         nullptr, data},
        {"Kuznyechik CBC", CKK_KUZNYECHIK, CKM_KUZNYECHIK_CBC, Bytes(16, 0x26), NID_kuznyechik_cbc,
         nullptr, block16},
        {"Kuznyechik OFB", CKK_KUZNYECHIK, CKM_KUZNYECHIK_OFB, Bytes(16, 0x27), NID_kuznyechik_ofb,
         nullptr, data},
        {"AES CBC", CKK_AES, CKM_AES_CBC, Bytes(16, 0x28), 0, EVP_aes_256_cbc(), block16},
        {"AES CTR", CKK_AES, CKM_AES_CTR, Bytes(16, 0x29), 0, EVP_aes_256_ctr(), data},
        {"AES OFB", CKK_AES, CKM_AES_OFB, Bytes(16, 0x2A), 0, EVP_aes_256_ofb(), data},
        {"AES ECB", CKK_AES, CKM_AES_ECB, {}, 0, EVP_aes_256_ecb(), block16},
        {"AES CFB64", CKK_AES, CKM_AES_CFB64, Bytes(16, 0x2B), 0, nullptr, block16},
    };
    // The peer must use the same substitution boxes as the keys made with kCryptoProAOid below, or
    // the GOST 28147-89 ciphertexts would differ.
    gostpeer::setCipherParams("1.2.643.2.2.31.1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // GOST 28147-89 keys with the CryptoPro-A set and their data limit
        // off mesh their key as OpenSSL's gost89 ciphers do.
        const CK_OBJECT_HANDLE handle =
            c.keyType == CKK_GOST28147 ? gostKey(kCryptoProAOid, true) : passwordKey(c.keyType);
        // The mechanism needs a writable pointer, so it gets a copy; the peer is given the
        // untouched c.iv.
        Bytes iv = c.iv;
        const CK_MECHANISM mechanism{c.mechanism, iv.empty() ? nullptr : iv.data(), iv.size()};
        // The engine cipher is preferred, then OpenSSL's own, and a case with neither falls to
        // aesCfb64.
        const Bytes expected = c.nid != 0            ? gostpeer::cipher(c.nid, key, c.iv, c.data)
                               : c.cipher != nullptr ? opensslCipher(c.cipher, key, c.iv, c.data)
                                                     : aesCfb64(key, c.iv, c.data);
        EXPECT_EQ(encrypt(mechanism, handle, c.data), expected);
        // Decryption starts from the peer's ciphertext, not the module's, so an error made the
        // same way in both directions would still show.
        EXPECT_EQ(decrypt(mechanism, handle, expected), c.data);
    }
}

TEST_F(CipherFunctions, ModuleMadeIvsComeFromOneCardChallenge) {
    const CK_OBJECT_HANDLE key = gostKey(kTc26ZOid, false);
    const Bytes data = pattern(40);
    // Making the key may have sent commands of its own; clearing here leaves only those of the
    // encryptions to be counted.
    card_.clearTranscript();
    Bytes iv(8, 0);
    CK_MECHANISM generated{CKM_KAMVO_GOST28147_CFB_GENIV_ENCRYPT, iv.data(), iv.size()};
    const Bytes ciphertext = encrypt(generated, key, data);
    // The IV started as zeros, so a change shows that the module wrote into the caller's
    // parameter.
    EXPECT_NE(iv, Bytes(8, 0));
    // The partner mechanism gets the IV as the encryption left it and must not replace it, or the
    // data would not come back.
    EXPECT_EQ(
        decrypt({CKM_KAMVO_GOST28147_CFB_GENIV_DECRYPT, iv.data(), iv.size()}, key, ciphertext),
        data);
    const Bytes firstIv = iv;
    encrypt(generated, key, data);
    EXPECT_NE(iv, firstIv);
    // Two IVs of 8 bytes were made with a single challenge, so the second came from random bytes
    // left over from the first.
    EXPECT_EQ(getChallenges(), 1);
    const auto sent = card_.transcriptHex();
    // The last byte of the command is the requested length, 0x30, so the card was asked for 48
    // bytes at once, more than one IV needs.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "0084000030"), sent.end());

    generated.pParameter = nullptr;
    // Without a parameter there is nowhere to hand the IV back.
    EXPECT_EQ(C_EncryptInit(session_, &generated, key), CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(CipherFunctions, EncryptThenMacDetectsAnyChange) {
    const Bytes data = pattern(16);
    Bytes aad = {1, 2, 3, 4, 5};
    for (const auto& [keyType, mechanism, ctr, ivLength, macLength] :
         {std::tuple{CKK_KAMVO_MAGMA, CKM_KAMVO_MAGMA_CTR_MAC, CKM_MAGMA_CTR, 4, 4},
          std::tuple{CKK_KUZNYECHIK, CKM_KAMVO_KUZNYECHIK_CTR_MAC, CKM_KUZNYECHIK_CTR, 8, 8}}) {
        SCOPED_TRACE(mechanism);
        const CK_OBJECT_HANDLE key = passwordKey(keyType);
        Bytes iv(static_cast<size_t>(ivLength), 0x3C);
        CK_GCM_PARAMS parameters{iv.data(), iv.size(), 0, aad.data(), aad.size(), 0};
        const CK_MECHANISM withMac{mechanism, &parameters, sizeof parameters};
        const Bytes sealed = encrypt(withMac, key, data);
        // The 16 bytes of data become 20 with Magma's 4-byte MAC and 24 with Kuznyechik's 8-byte
        // one.
        ASSERT_EQ(sealed.size(), data.size() + static_cast<size_t>(macLength));
        // The ciphertext is the plain counter mode's; the MAC follows it.
        EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 16),
                  encrypt({ctr, iv.data(), iv.size()}, key, data));
        EXPECT_EQ(decrypt(withMac, key, sealed), data);

        // The first position lies in the ciphertext and the last in the MAC, so both parts are
        // shown to be covered.
        for (const size_t flip : {size_t{0}, sealed.size() - 1}) {
            Bytes altered = sealed;
            altered[flip] ^= 0x01;
            ASSERT_EQ(C_DecryptInit(session_, const_cast<CK_MECHANISM*>(&withMac), key), CKR_OK);
            // The filler makes a write visible: it must survive the call, which proves that
            // nothing was decrypted before the MAC was checked.
            Bytes out(64, 0xEE);
            CK_ULONG length = out.size();
            EXPECT_EQ(C_Decrypt(session_, altered.data(), altered.size(), out.data(), &length),
                      CKR_DATA_INVALID);
            EXPECT_EQ(length, 0u);
            EXPECT_EQ(out, Bytes(64, 0xEE));
            // The failed check ended the operation, so a second guess needs a new Init.
            EXPECT_EQ(C_Decrypt(session_, altered.data(), altered.size(), out.data(), &length),
                      CKR_OPERATION_NOT_INITIALIZED);
        }
        // parameters points into aad, so this changes what the next Init feeds to the MAC while
        // ciphertext and MAC stay as they were. The same flip afterwards restores the byte.
        aad[0] ^= 0x80;
        CK_RV rv = CKR_OK;
        decrypt(withMac, key, sealed, &rv);
        EXPECT_EQ(rv, CKR_DATA_INVALID);
        aad[0] ^= 0x80;

        // Input shorter than the MAC can never decrypt.
        ASSERT_EQ(C_DecryptInit(session_, const_cast<CK_MECHANISM*>(&withMac), key), CKR_OK);
        Bytes out(100);
        CK_ULONG length = out.size();
        // Three bytes are fewer than either MAC length, so this is refused before any MAC is
        // computed.
        EXPECT_EQ(C_Decrypt(session_, out.data(), 3, out.data(), &length),
                  CKR_ENCRYPTED_DATA_LEN_RANGE);

        // The MAC covers the whole message: no multi-part use.
        ASSERT_EQ(C_EncryptInit(session_, const_cast<CK_MECHANISM*>(&withMac), key), CKR_OK);
        length = out.size();
        // The buffer has room for the 8 bytes, so the call gets past the size rules and reaches
        // the refusal, which also ends the operation as the next call shows.
        EXPECT_EQ(C_EncryptUpdate(session_, out.data(), 8, out.data(), &length),
                  CKR_FUNCTION_REJECTED);
        EXPECT_EQ(C_Encrypt(session_, out.data(), 8, out.data(), &length),
                  CKR_OPERATION_NOT_INITIALIZED);

        // The pointer is valid but the stated length is not that of the structure, so the
        // parameter must be refused without being read as one.
        CK_MECHANISM shortParameter{mechanism, &parameters, 16};
        EXPECT_EQ(C_EncryptInit(session_, &shortParameter, key), CKR_MECHANISM_PARAM_INVALID);
    }

    // The generated-IV form hands its IV back for the partner to decrypt.
    const CK_OBJECT_HANDLE key = passwordKey(CKK_KUZNYECHIK);
    Bytes iv(8, 0);
    CK_GCM_PARAMS parameters{iv.data(), iv.size(), 0, nullptr, 0, 0};
    const Bytes sealed = encrypt(
        {CKM_KAMVO_KUZNYECHIK_CTR_MAC_GENIV_ENCRYPT, &parameters, sizeof parameters}, key, data);
    // The IV was written through the pointer inside the structure, so the same structure serves
    // the decryption below unchanged.
    EXPECT_NE(iv, Bytes(8, 0));
    EXPECT_EQ(decrypt({CKM_KAMVO_KUZNYECHIK_CTR_MAC_GENIV_DECRYPT, &parameters, sizeof parameters},
                      key, sealed),
              data);
}

TEST_F(CipherFunctions, MultiPartAndTheSizeRules) {
    const CK_OBJECT_HANDLE key = passwordKey(CKK_KUZNYECHIK);
    Bytes iv(8, 0x44);
    CK_MECHANISM ctr{CKM_KUZNYECHIK_CTR, iv.data(), iv.size()};
    const Bytes data = pattern(100);
    // The single-call result is the reference for the parts encrypted below under the same key and
    // IV.
    const Bytes whole = encrypt(ctr, key, data);

    ASSERT_EQ(C_EncryptInit(session_, &ctr, key), CKR_OK);
    // The refused second Init must not disturb the first operation, which goes on to encrypt the
    // parts.
    EXPECT_EQ(C_EncryptInit(session_, &ctr, key), CKR_OPERATION_ACTIVE);
    Bytes parts;
    // The pieces are 33, 33, 33 and 1 bytes, so their borders fall inside cipher blocks and the
    // key stream has to continue mid-block.
    for (size_t at = 0; at < data.size(); at += 33) {
        const size_t piece = std::min<size_t>(33, data.size() - at);
        CK_ULONG length = 0;
        // Each piece is first asked for its size. If that question consumed input, the joined
        // parts would no longer equal the whole.
        ASSERT_EQ(C_EncryptUpdate(session_, const_cast<CK_BYTE_PTR>(data.data() + at), piece,
                                  nullptr, &length),
                  CKR_OK);
        EXPECT_EQ(length, piece);
        Bytes out(piece);
        ASSERT_EQ(C_EncryptUpdate(session_, const_cast<CK_BYTE_PTR>(data.data() + at), piece,
                                  out.data(), &length),
                  CKR_OK);
        parts.insert(parts.end(), out.begin(), out.begin() + static_cast<long>(length));
    }
    EXPECT_EQ(parts, whole);
    // The last part is always empty: a size question keeps the operation.
    CK_ULONG length = 5;
    EXPECT_EQ(C_EncryptFinal(session_, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 0u);
    // Another Init is refused, which shows that the operation survived the size question.
    EXPECT_EQ(C_EncryptInit(session_, &ctr, key), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(C_EncryptFinal(session_, nullptr, nullptr), CKR_OK);
    EXPECT_EQ(C_EncryptFinal(session_, nullptr, nullptr), CKR_OPERATION_NOT_INITIALIZED);

    // A size question and a short buffer keep the operation.
    ASSERT_EQ(C_DecryptInit(session_, &ctr, key), CKR_OK);
    length = 0;
    auto* input = const_cast<CK_BYTE_PTR>(whole.data());
    EXPECT_EQ(C_Decrypt(session_, input, whole.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, whole.size());
    Bytes out(10);
    length = out.size();
    // Ten bytes are too few for 100; the call reports the size needed and the retry with a resized
    // buffer then succeeds without a new Init.
    EXPECT_EQ(C_Decrypt(session_, input, whole.size(), out.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, whole.size());
    out.resize(length);
    EXPECT_EQ(C_Decrypt(session_, input, whole.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(out, data);
}

// Final as callers make it: a buffer and its length, a length alone, or
// neither; and an update out of order is out of order whatever its buffers.
TEST_F(CipherFunctions, FinalTakesEveryStandardFormAndUpdateNeedsInit) {
    const CK_OBJECT_HANDLE key = passwordKey(CKK_KUZNYECHIK);
    Bytes iv(8, 0x44);
    CK_MECHANISM ctr{CKM_KUZNYECHIK_CTR, iv.data(), iv.size()};
    uint8_t last[16];
    // rv is the code Final must return and ends tells whether the operation is gone afterwards.
    // The two differ for a length alone, which succeeds and still keeps the operation.
    const struct {
        const char* name;
        bool buffer;
        bool length;
        CK_RV rv;
        bool ends;
    } forms[] = {
        {"buffer and length", true, true, CKR_OK, true},
        {"length alone", false, true, CKR_OK, false},
        {"neither", false, false, CKR_OK, true},
        {"buffer without length", true, false, CKR_ARGUMENTS_BAD, false},
    };
    for (const bool encrypting : {true, false}) {
        for (const auto& form : forms) {
            SCOPED_TRACE(std::string(form.name) + (encrypting ? " encrypt" : " decrypt"));
            const auto init = encrypting ? C_EncryptInit : C_DecryptInit;
            const auto final = encrypting ? C_EncryptFinal : C_DecryptFinal;
            ASSERT_EQ(init(session_, &ctr, key), CKR_OK);
            CK_ULONG length = sizeof last;
            EXPECT_EQ(
                final(session_, form.buffer ? last : nullptr, form.length ? &length : nullptr),
                form.rv);
            if (form.length && form.rv == CKR_OK) {
                EXPECT_EQ(length, 0u);
            }
            // A new Init tells the outcome: it succeeds if Final ended the operation and is
            // refused if not. Either way one operation is active afterwards, which the next line
            // ends so that the following form starts clean.
            EXPECT_EQ(init(session_, &ctr, key), form.ends ? CKR_OK : CKR_OPERATION_ACTIVE);
            EXPECT_EQ(final(session_, nullptr, nullptr), CKR_OK);
        }
    }
    uint8_t data[8] = {};
    // The buffer is deliberately shorter than the 8 bytes of data: the missing operation must be
    // reported, not the lack of room.
    uint8_t out[4];
    CK_ULONG length = sizeof out;
    EXPECT_EQ(C_EncryptUpdate(session_, data, sizeof data, out, &length),
              CKR_OPERATION_NOT_INITIALIZED);
    // With a null buffer this would be a size question, but without an operation it is refused
    // too.
    EXPECT_EQ(C_DecryptUpdate(session_, data, sizeof data, nullptr, &length),
              CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_EncryptFinal(session_, out, &length), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(CipherFunctions, GostKeysStopAtTheirDataLimitUnlessReset) {
    // One byte more than 4 MiB, 4194305 in all, so the limit is crossed by the smallest possible
    // amount.
    const Bytes data = pattern(4 * 1024 * 1024 + 1);
    Bytes iv(8, 0x55);
    const CK_MECHANISM gamma{CKM_KAMVO_GOST28147_CNT, iv.data(), iv.size()};
    const CK_OBJECT_HANDLE limited = gostKey(kCryptoProAOid, false);
    ASSERT_EQ(C_EncryptInit(session_, const_cast<CK_MECHANISM*>(&gamma), limited), CKR_OK);
    Bytes out(data.size());
    CK_ULONG length = out.size();
    EXPECT_EQ(
        C_Encrypt(session_, const_cast<CK_BYTE_PTR>(data.data()), data.size(), out.data(), &length),
        0x1B5UL);  // CKR_EXCEEDED_MAX_ITERATIONS
    // The error still reports the 4194304 bytes encrypted before the limit was reached.
    EXPECT_EQ(length, data.size() - 1);

    // The same data passes in full once the limit is off, and the match with the peer shows that
    // the last byte is right as well.
    const CK_OBJECT_HANDLE reset = gostKey(kCryptoProAOid, true);
    EXPECT_EQ(encrypt(gamma, reset, data),
              gostpeer::cipher(NID_gost89_cnt, passwordKeyBytes(), iv, data));
}

// A MAC leaves its key as it found it: a key whose limit is switched off
// MACs and then encrypts more than 4 MiB.
TEST_F(CipherFunctions, AMacLeavesAResetKeyWithoutLimit) {
    const Bytes data = pattern(4 * 1024 * 1024 + 1);
    const CK_OBJECT_HANDLE reset = gostKey(kCryptoProAOid, true);
    for (const CK_MECHANISM_TYPE type : {CK_MECHANISM_TYPE{CKM_GOST28147_MAC}}) {
        CK_MECHANISM mac{type, nullptr, 0};
        // The MAC runs over the whole data first, so the key has already processed more than 4 MiB
        // when the encryption below starts.
        ASSERT_EQ(C_SignInit(session_, &mac, reset), CKR_OK);
        Bytes out(16);
        CK_ULONG length = out.size();
        EXPECT_EQ(C_Sign(session_, const_cast<CK_BYTE_PTR>(data.data()), data.size(), out.data(),
                         &length),
                  CKR_OK);
    }
    Bytes iv(8, 0x55);
    const CK_MECHANISM gamma{CKM_KAMVO_GOST28147_CNT, iv.data(), iv.size()};
    // If the MAC had switched the limit back on, this would stop at 4 MiB and the comparison would
    // fail.
    EXPECT_EQ(encrypt(gamma, reset, data),
              gostpeer::cipher(NID_gost89_cnt, passwordKeyBytes(), iv, data));
}

TEST_F(CipherFunctions, Refusals) {
    // One Magma key serves all the cases. It matters only in the last one, since the others are
    // refused over the mechanism before the key is looked at.
    const CK_OBJECT_HANDLE magma = passwordKey(CKK_KAMVO_MAGMA);
    Bytes iv(16, 0);
    struct Case {
        const char* name;
        CK_MECHANISM mechanism;
        bool decrypt;
        CK_RV expected;
    };
    const Case cases[] = {
        {"RSA is not offered for decryption",
         {CKM_RSA_PKCS, nullptr, 0},
         true,
         CKR_MECHANISM_INVALID},
        {"a mechanism the table lacks",
         {CKM_GOST28147_ECB, nullptr, 0},
         false,
         CKR_MECHANISM_INVALID},
        {"a decrypt-only mechanism",
         {CKM_KAMVO_MAGMA_CTR_GENIV_DECRYPT, iv.data(), 4},
         false,
         CKR_MECHANISM_INVALID},
        {"a key of another type",
         {CKM_KUZNYECHIK_CTR, iv.data(), 8},
         false,
         CKR_KEY_TYPE_INCONSISTENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_MECHANISM mechanism = c.mechanism;
        EXPECT_EQ(c.decrypt ? C_DecryptInit(session_, &mechanism, magma)
                            : C_EncryptInit(session_, &mechanism, magma),
                  c.expected);
    }
    // Block modes take whole blocks only.
    CK_RV rv = CKR_OK;
    // Twelve bytes are one and a half Magma blocks, and the module does not pad them.
    encrypt({CKM_MAGMA_CBC, iv.data(), 8}, magma, pattern(12), &rv);
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
    CK_ULONG length = 0;
    // A null output would be a plain size question if the operation were still active, so this
    // code shows that the refused length ended it.
    EXPECT_EQ(C_Encrypt(session_, iv.data(), 8, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
}

}  // namespace

}  // namespace cipher_functions_test
}  // namespace kamvo::testing
