#pragma once

// What the Kamvo module offers beyond standard PKCS#11, shared by the module
// and the signing library's token layer: the vendor constants and the
// prototypes of the module's two own exports. Built on p11-kit's pkcs11.h
// (64-bit CK_ULONG, natural alignment); where a vendor structure is given
// in 32-bit words, each word here is a CK_ULONG, in the same order.
//
// Threads: of callers that run C_Initialize together exactly one gets
// CKR_OK, the others CKR_CRYPTOKI_ALREADY_INITIALIZED once it is done.
// C_Finalize waits for the calls under way in other threads to end before
// it frees anything (a C_WaitForSlotEvent among them is woken and answers
// CKR_CRYPTOKI_NOT_INITIALIZED); calls that begin after it answer
// CKR_CRYPTOKI_NOT_INITIALIZED.

#include <p11-kit/pkcs11.h>

// Vendor key types.
#define CKK_KAMVO_MAGMA 0xA3A00013UL
#define CKK_GOSTR3410_512 0xD4321003UL
#define CKK_KUZNYECHIK 0xD4321004UL

// The parameter set (DER OID) of a GOST R 34.10-2012 512-bit key, which
// takes the place of CKA_GOSTR3410_PARAMS for that key type.
#define CKA_GOSTR3410_512_PARAMS 0xD4321004UL

// Vendor mechanisms of the GOST R 34.10-2012 and 34.11-2012 families.
#define CKM_GOSTR3410_512_KEY_PAIR_GEN 0xD4321005UL
#define CKM_GOSTR3410_512 0xD4321006UL
#define CKM_GOSTR3410_12_DERIVE 0xD4321007UL
#define CKM_GOSTR3410_WITH_GOSTR3411_12_256 0xD4321008UL
#define CKM_GOSTR3410_WITH_GOSTR3411_12_512 0xD4321009UL
#define CKM_GOSTR3410_PUBLIC_KEY_DERIVE 0xD432100AUL
#define CKM_GOSTR3411_12_256 0xD4321012UL
#define CKM_GOSTR3411_12_512 0xD4321013UL
#define CKM_GOSTR3411_12_256_HMAC 0xD4321014UL
#define CKM_GOSTR3411_12_512_HMAC 0xD4321015UL

// Parameter of CKM_PKCS5_PBKD2 (C_GenerateKey).
typedef struct CK_KAMVO_PBKD2_PARAMS {
    CK_ULONG saltSource;  // CKZ_SALT_SPECIFIED
    CK_BYTE_PTR pSaltSourceData;
    CK_ULONG ulSaltSourceDataLen;
    CK_ULONG iterations;
    CK_ULONG prf;  // CKP_PKCS5_PBKD2_HMAC_GOSTR3411 or a Streebog PRF below
    CK_VOID_PTR pPrfData;
    CK_ULONG ulPrfDataLen;
    CK_UTF8CHAR_PTR pPassword;
    CK_ULONG ulPasswordLen;
} CK_KAMVO_PBKD2_PARAMS;

#define CKZ_SALT_SPECIFIED_KAMVO 0x1UL
#define CKP_PKCS5_PBKD2_HMAC_GOSTR3411 0x2UL
#define CKP_PKCS5_PBKD2_HMAC_GOSTR3411_12_256 0xD4321002UL
#define CKP_PKCS5_PBKD2_HMAC_GOSTR3411_12_512 0xD4321003UL

// Parameter of CKM_GOSTR3410_12_DERIVE: the peer's public key (X then Y,
// each little-endian) and the UKM.
typedef struct CK_KAMVO_GOSTR3410_DERIVE_PARAMS {
    CK_ULONG kdf;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pUKM;
    CK_ULONG ulUKMLen;
} CK_KAMVO_GOSTR3410_DERIVE_PARAMS;

// KDFs of the derivations.
#define CKD_KAMVO_KDF_TREE 0x9UL  // KDF_TREE as 0xD4321026
#define CKD_KAMVO_CPDIVERSIFY 0xD4321025UL
#define CKD_KDF_TREE_GOSTR3411_2012_256 0xD4321026UL

// Parameter of the key transport (CKM_KAMVO_KEY_TRANSPORT_SEND and
// _RECEIVE): the agreement as above, then the wrap of the session key.
typedef struct CK_KAMVO_KEY_TRANSPORT_PARAMS {
    CK_ULONG kdf;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pUKM;  // written by the sender
    CK_ULONG ulUKMLen;
    CK_ULONG wrapMode;  // 0 plain KEK, 1 CryptoPro-diversified, 2 through KDF_TREE
    CK_BYTE_PTR pParamOid;
    CK_ULONG ulParamOidLen;
    CK_BYTE_PTR pEncryptedKey;  // 32 bytes
    CK_ULONG ulEncryptedKeyLen;
    CK_BYTE_PTR pMac;  // 4 bytes
    CK_ULONG ulMacLen;
} CK_KAMVO_KEY_TRANSPORT_PARAMS;

// KEG of TC 26 (CKM_GOST_KEG): the card agrees with the peer's public key
// (as above) over a UKM of 24 bytes for a 256-bit key or 16 bytes for a
// 512-bit key, the first 16 the agreement's, the 8 after them the seed of
// KDF_TREE. The new object is a 64-byte CKK_GENERIC_SECRET: the MAC key
// then the encryption key of KExp15, readable only when the template sets
// CKA_SENSITIVE false (and leaves CKA_EXTRACTABLE true).
#define CKM_GOST_KEG 0xD4321039UL

typedef struct CK_KAMVO_GOST_KEG_PARAMS {
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pUKM;
    CK_ULONG ulUKMLen;
} CK_KAMVO_GOST_KEG_PARAMS;

#define CKM_KAMVO_KEY_TRANSPORT_SEND 0xA3A00051UL
#define CKM_KAMVO_KEY_TRANSPORT_RECEIVE 0xA3A00052UL
#define CKM_KAMVO_KEY_WRAP_RANDOM_UKM 0xA3A00071UL

// Checked signing: the card signs only data the module recognises as CMS
// signed attributes or as a PKCS#10 request for the signing key itself; two
// numbers for each key size.
#define CKM_KAMVO_CHECKED_GOSTR3410_256 0xA3A00061UL
#define CKM_KAMVO_CHECKED_GOSTR3410_512 0xA3A00062UL
#define CKM_KAMVO_CHECKED_GOSTR3410_256_2 0xA3A00063UL
#define CKM_KAMVO_CHECKED_GOSTR3410_512_2 0xA3A00064UL

// GOST 28147-89 with the IV in the parameter: gamma (counter) mode and CFB.
#define CKM_KAMVO_GOST28147_CNT 0xA3A00011UL
#define CKM_KAMVO_GOST28147_CFB 0xA3A00012UL

// Magma (GOST R 34.12-2015, 64-bit block) in the modes of GOST R 34.13-2015.
#define CKM_KAMVO_MAGMA_KEY_GEN 0xA3A00014UL
#define CKM_KAMVO_MAGMA_ECB 0xA3A00015UL
#define CKM_MAGMA_CTR 0xD4321020UL
#define CKM_MAGMA_CFB 0xD4321021UL
#define CKM_MAGMA_OFB 0xD4321022UL
#define CKM_MAGMA_CBC 0xD4321023UL
#define CKM_MAGMA_MAC 0xD4321024UL

// Kuznyechik (GOST R 34.12-2015, 128-bit block) likewise.
#define CKM_KUZNYECHIK_KEY_GEN 0xD4321019UL
#define CKM_KUZNYECHIK_ECB 0xD432101AUL
#define CKM_KUZNYECHIK_CTR 0xD432101BUL
#define CKM_KUZNYECHIK_CFB 0xD432101CUL
#define CKM_KUZNYECHIK_OFB 0xD432101DUL
#define CKM_KUZNYECHIK_CBC 0xD432101EUL
#define CKM_KUZNYECHIK_MAC 0xD432101FUL

// Counter mode with a MAC appended to the ciphertext (encrypt-then-MAC): 4
// bytes for Magma, 8 for Kuznyechik.
#define CKM_KAMVO_MAGMA_CTR_MAC 0xA3A00021UL
#define CKM_KAMVO_KUZNYECHIK_CTR_MAC 0xA3A00022UL

// Encryption in which the module makes the IV and writes it into the
// mechanism's parameter; each has a decryption partner that takes that IV.
#define CKM_KAMVO_GOST28147_CNT_GENIV_ENCRYPT 0xA3A00031UL
#define CKM_KAMVO_GOST28147_CFB_GENIV_ENCRYPT 0xA3A00032UL
#define CKM_KAMVO_MAGMA_CTR_GENIV_ENCRYPT 0xA3A00033UL
#define CKM_KAMVO_MAGMA_CFB_GENIV_ENCRYPT 0xA3A00034UL
#define CKM_KAMVO_MAGMA_OFB_GENIV_ENCRYPT 0xA3A00035UL
#define CKM_KAMVO_MAGMA_CBC_GENIV_ENCRYPT 0xA3A00036UL
#define CKM_KAMVO_MAGMA_CTR_MAC_GENIV_ENCRYPT 0xA3A00037UL
#define CKM_KAMVO_KUZNYECHIK_CTR_GENIV_ENCRYPT 0xA3A00038UL
#define CKM_KAMVO_KUZNYECHIK_CFB_GENIV_ENCRYPT 0xA3A00039UL
#define CKM_KAMVO_KUZNYECHIK_OFB_GENIV_ENCRYPT 0xA3A0003AUL
#define CKM_KAMVO_KUZNYECHIK_CBC_GENIV_ENCRYPT 0xA3A0003BUL
#define CKM_KAMVO_KUZNYECHIK_CTR_MAC_GENIV_ENCRYPT 0xA3A0003CUL
#define CKM_KAMVO_GOST28147_CNT_GENIV_DECRYPT 0xA3A00041UL
#define CKM_KAMVO_GOST28147_CFB_GENIV_DECRYPT 0xA3A00042UL
#define CKM_KAMVO_MAGMA_CTR_GENIV_DECRYPT 0xA3A00043UL
#define CKM_KAMVO_MAGMA_CFB_GENIV_DECRYPT 0xA3A00044UL
#define CKM_KAMVO_MAGMA_OFB_GENIV_DECRYPT 0xA3A00045UL
#define CKM_KAMVO_MAGMA_CBC_GENIV_DECRYPT 0xA3A00046UL
#define CKM_KAMVO_MAGMA_CTR_MAC_GENIV_DECRYPT 0xA3A00047UL
#define CKM_KAMVO_KUZNYECHIK_CTR_GENIV_DECRYPT 0xA3A00048UL
#define CKM_KAMVO_KUZNYECHIK_CFB_GENIV_DECRYPT 0xA3A00049UL
#define CKM_KAMVO_KUZNYECHIK_OFB_GENIV_DECRYPT 0xA3A0004AUL
#define CKM_KAMVO_KUZNYECHIK_CBC_GENIV_DECRYPT 0xA3A0004BUL
#define CKM_KAMVO_KUZNYECHIK_CTR_MAC_GENIV_DECRYPT 0xA3A0004CUL

// The encrypt-then-MAC mechanisms (CKM_KAMVO_MAGMA_CTR_MAC,
// CKM_KAMVO_KUZNYECHIK_CTR_MAC and their generated-IV forms) take a
// CK_GCM_PARAMS: the IV, and additional data fed to the MAC before the
// ciphertext; the MAC length follows the cipher.

#ifdef __cplusplus
extern "C" {
#endif

// A PKCS#10 request signed with a card key: text pairs (name, value) for the
// subject, the attributes and the extensions; counts are numbers of
// pointers. The DER goes to output (null: only its length).
CK_RV KamvoPKCS11_CreateCSR(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey,
                            const char** subject, CK_ULONG subjectCount, const char** attributes,
                            CK_ULONG attributeCount, const char** extensions,
                            CK_ULONG extensionCount, CK_BYTE_PTR output, CK_ULONG_PTR outputLength);

// Checks the chain from its first certificate up to a trusted one;
// failedIndex receives the index of the certificate that failed.
CK_RV KamvoPKCS11_VerifyCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* chain,
                                    CK_ULONG chainCount, CK_OBJECT_HANDLE* trusted,
                                    CK_ULONG trustedCount, CK_BYTE_PTR* revocationLists,
                                    CK_ULONG* revocationListLengths, CK_ULONG revocationListCount,
                                    CK_ULONG* failedIndex);

#ifdef __cplusplus
}
#endif
