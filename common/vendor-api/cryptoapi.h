#pragma once

/* The CryptoAPI functions, types and values that the signing library uses and
 * that a CSP library exports (here the stand-in of standins/cryptoapi-csp).
 * Written from what the signing library expects of the platform; the handles
 * are pointer-sized numbers as on the original platform. Calls return
 * non-zero on success; on failure GetLastError gives the calling thread's
 * error value. */

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint32_t DWORD;
typedef uint32_t ALG_ID;
typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;
typedef uintptr_t HCRYPTHASH;
typedef void* HCERTSTORE;
/* A certificate context handle points at a CERT_CONTEXT (below), through
 * which the caller reads the certificate's encoding. */
typedef const void* PCCERT_CONTEXT;

/* Provider types. */
#define PROV_RSA_AES 24
#define PROV_VIPNET_2001 2
#define PROV_VIPNET_2012_256 77
#define PROV_VIPNET_2012_512 78
#define PROV_GOST_2001_DH 75
#define PROV_GOST_2012_256 80
#define PROV_GOST_2012_512 81

/* CryptAcquireContextA flags. */
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x8u
#define CRYPT_DELETEKEYSET 0x10u
#define CRYPT_SILENT 0x40u

/* Provider parameters. */
#define PP_ENUMCONTAINERS 2
#define PP_NAME 4
#define PP_VERSION 5
#define PP_CONTAINER 6
#define PP_UNIQUE_CONTAINER 36
#define PP_KEYSPEC 39
#define PP_SIGNATURE_PARAMSET_94 94
#define PP_SIGNATURE_PARAMSET 95
#define PP_DEFAULT_CONTAINER 110
#define CRYPT_FIRST 1u
#define CRYPT_NEXT 2u
#define CRYPT_FQCN 0x10u

/* Key specs, parameters and blobs. */
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2
#define KP_CERTIFICATE 26
#define KP_HASHOID 103
#define KP_PARAMSET_A 105
#define KP_PARAMSET_B 106
#define PUBLICKEYBLOB 6

/* Hash parameters. */
#define HP_HASHVAL 2
#define HP_OID 10

/* Algorithm ids. */
#define CALG_GR3411 0x801E
#define CALG_GR3411_2012_256 0x8021
#define CALG_GR3411_2012_512 0x8022
#define CALG_SHA1 0x8004
#define CALG_SHA_256 0x800C
#define CALG_SHA_384 0x800D
#define CALG_SHA_512 0x800E
#define CALG_GR3410EL 0x2E23
#define CALG_GR3410_12_256 0x2E49
#define CALG_GR3410_12_512 0x2E3D
#define CALG_RSA_KEYX 0xA400

/* Blob magics: "MAG1" and "RSA1". */
#define GOST_PUBLIC_MAGIC 0x3147414Du
#define RSA_PUBLIC_MAGIC 0x31415352u

/* Error values. */
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_CALL_NOT_IMPLEMENTED 120u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_KEY_STATE 0x8009000Bu
#define NTE_NO_KEY 0x8009000Du
#define NTE_NO_MEMORY 0x8009000Eu
#define NTE_EXISTS 0x8009000Fu
#define NTE_PERM 0x80090010u
#define NTE_NOT_FOUND 0x80090011u
#define NTE_BAD_UID 0x80090001u
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_BAD_KEYSET_PARAM 0x8009001Fu
#define NTE_FAIL 0x80090020u
#define NTE_SILENT_CONTEXT 0x80090022u
#define NTE_NOT_SUPPORTED 0x80090029u

BOOL CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName,
                          DWORD providerType, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
BOOL CryptGetProvParam(HCRYPTPROV provider, DWORD parameter, BYTE* data, DWORD* length,
                       DWORD flags);
BOOL CryptSetProvParam(HCRYPTPROV provider, DWORD parameter, const BYTE* data, DWORD flags);
BOOL CryptGenKey(HCRYPTPROV provider, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key);
BOOL CryptGetUserKey(HCRYPTPROV provider, DWORD keySpec, HCRYPTKEY* key);
BOOL CryptImportKey(HCRYPTPROV provider, const BYTE* blob, DWORD length, HCRYPTKEY publicKey,
                    DWORD flags, HCRYPTKEY* key);
BOOL CryptDestroyKey(HCRYPTKEY key);
BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD parameter, BYTE* data, DWORD* length, DWORD flags);
BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD parameter, const BYTE* data, DWORD flags);
BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exchangeKey, DWORD blobType, DWORD flags, BYTE* data,
                    DWORD* length);
BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags,
                     HCRYPTHASH* hash);
BOOL CryptDestroyHash(HCRYPTHASH hash);
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
BOOL CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, const char* description, DWORD flags,
                    BYTE* signature, DWORD* length);
BOOL CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* signature, DWORD length,
                           HCRYPTKEY publicKey, const char* description, DWORD flags);
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD parameter, BYTE* data, DWORD* length, DWORD flags);
BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD parameter, const BYTE* data, DWORD flags);
DWORD GetLastError(void);

/* Certificate stores: the system stores "MY" and "ROOT" of the current user,
 * opened by a UTF-16 name (char16_t) with CERT_STORE_PROV_SYSTEM_W. Contexts
 * and stores are opaque handles. */
#define X509_ASN_ENCODING 0x1u
#define PKCS_7_ASN_ENCODING 0x10000u
#define CERT_STORE_PROV_SYSTEM_W ((const char*)10)
#define CERT_SYSTEM_STORE_CURRENT_USER 0x10000u
#define CERT_STORE_ADD_NEW 1u
#define CERT_KEY_PROV_INFO_PROP_ID 2u
#define CERT_SET_KEY_CONTEXT_PROP_ID 1u
#define CERT_FIND_EXISTING 0xD0000u
#define CERT_FIND_PUBLIC_KEY 0x60000u
#define CRYPT_E_NOT_FOUND 0x80092004u
#define CRYPT_E_EXISTS 0x80092005u
#define CRYPT_E_NO_DECRYPT_CERT 0x8009200Bu
#define CRYPT_E_ASN1_BADTAG 0x8009310Bu
#define CRYPT_E_UNKNOWN_ALGO 0x80091002u

/* PP_ENUMREADERS: each entry is several zero-terminated texts, the reader's
 * name the second of them. */
#define PP_ENUMREADERS 114

typedef struct {
    const char16_t* containerName;
    const char16_t* providerName;
    DWORD providerType;
    DWORD flags;
    DWORD providerParamCount;
    void* providerParams;
    DWORD keySpec;
} CRYPT_KEY_PROV_INFO;

typedef struct {
    DWORD cbData;
    BYTE* pbData;
} CRYPT_OBJID_BLOB;

typedef struct {
    const char* pszObjId;
    CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER;

typedef struct {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
} CRYPT_BIT_BLOB;

/* The find parameter of CERT_FIND_PUBLIC_KEY. */
typedef struct {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO;

/* The readable head of every certificate context. */
typedef struct {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    void* pCertInfo;
    HCERTSTORE hCertStore;
} CERT_CONTEXT;

typedef struct {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    HCRYPTPROV hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
    void* pvEncryptionAuxInfo;
    DWORD dwFlags;
    DWORD dwInnerContentType;
} CRYPT_ENCRYPT_MESSAGE_PARA;

typedef struct {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    DWORD cCertStore;
    HCERTSTORE* rghCertStore;
} CRYPT_DECRYPT_MESSAGE_PARA;

/* Messages: CMS EnvelopedData with GOST key transport. The detached and
 * attached signature checks answer ERROR_CALL_NOT_IMPLEMENTED. */
BOOL CryptEncryptMessage(const void* parameters, DWORD recipientCount,
                         const PCCERT_CONTEXT* recipients, const BYTE* data, DWORD length,
                         BYTE* encrypted, DWORD* encryptedLength);
BOOL CryptDecryptMessage(const void* parameters, const BYTE* encrypted, DWORD length,
                         BYTE* decrypted, DWORD* decryptedLength, PCCERT_CONTEXT* certificate);
BOOL CryptVerifyDetachedMessageSignature(const void* parameters, DWORD signerIndex,
                                         const BYTE* signature, DWORD signatureLength,
                                         DWORD contentCount, const BYTE* const* contents,
                                         const DWORD* contentLengths, PCCERT_CONTEXT* signer);
BOOL CryptVerifyMessageSignature(const void* parameters, DWORD signerIndex, const BYTE* signed_,
                                 DWORD signedLength, BYTE* decoded, DWORD* decodedLength,
                                 PCCERT_CONTEXT* signer);
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* der, DWORD length);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
HCERTSTORE CertOpenStore(const char* storeProvider, DWORD encoding, HCRYPTPROV provider,
                         DWORD flags, const void* parameter);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* added);
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD property, DWORD flags,
                                       const void* data);
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags,
                                          DWORD findType, const void* findParameter,
                                          PCCERT_CONTEXT previous);
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* der,
                                      DWORD length, DWORD disposition, PCCERT_CONTEXT* added);

#ifdef __cplusplus
}
#endif
