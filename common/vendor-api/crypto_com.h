#pragma once

/* The C interface of the Crypto-COM library: the functions the signing
 * library resolves by name. Calls return non-zero on success; on failure
 * CCOM_GetLastError gives the code of the calling thread's last failure.
 * Length arguments carry the buffer size in and the bytes written out. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ccom_pse CCOM_PSE;
typedef struct ccom_keypair CCOM_KEYPAIR;
typedef struct ccom_private_key CCOM_PRIVATE_KEY;
typedef struct ccom_public_key CCOM_PUBLIC_KEY;
typedef struct ccom_sign CCOM_SIGN;
typedef struct ccom_verify CCOM_VERIFY;
typedef struct ccom_digest CCOM_DIGEST;

/* Asked for one character while a PSE is generated: the character wanted
 * and its running number (the last two numbers are 0). Answers the
 * character typed, or -1 to give up. */
typedef int (*CCOM_RAND_CALLBACK)(void* context, int request, int number, int third, int fourth);

/* Algorithm ids. */
#define CCOM_ALG_GOST3410_2001 0x40002
#define CCOM_ALG_GOST3410_2012_256 0x40003
#define CCOM_ALG_GOST3410_2012_512 0x40004
#define CCOM_DIGEST_GOST3411_94 0x20001
#define CCOM_DIGEST_GOST3411_2012_256 0x20004
#define CCOM_DIGEST_GOST3411_2012_512 0x20005

/* CCOM_DigestCtrl command: GOST R 34.11-94 with the test parameter set. */
#define CCOM_DIGEST_CTRL_TEST_PARAMS 23

/* CCOM_PrivateKeyGetEncoded flag: 1 the raw form (protected by the PSE
 * alone), 0 the password-protected form. */
#define CCOM_ENCODE_RAW 1
#define CCOM_ENCODE_PASSWORD 0
/* CCOM_PublicKeyGetEncoded format: 0x04, then X and Y. */
#define CCOM_PUBLIC_UNCOMPRESSED 2

/* Error codes. */
#define CCOM_ERR_PARAMS 1
#define CCOM_ERR_PASSWORD 3
#define CCOM_ERR_RNG_NOT_INITIALISED 4
#define CCOM_ERR_RNG 6
#define CCOM_ERR_SIGNATURE_INVALID 7
#define CCOM_ERR_UNKNOWN_ALGORITHM 9
#define CCOM_ERR_NO_MEMORY 11
#define CCOM_ERR_CANCELED 12
#define CCOM_ERR_UNKNOWN_PARAMS 13
#define CCOM_ERR_KEY_GENERATION 14
#define CCOM_ERR_VERIFICATION 15
#define CCOM_ERR_SIGNING 16
#define CCOM_ERR_ABORTED 22

#define CCOM_FUNCTIONS(X)                                                                         \
    X(int, CCOM_Init, (void))                                                                     \
    X(int, CCOM_Close, (void))                                                                    \
    X(const char*, CCOM_GetVersion, (void))                                                       \
    X(int, CCOM_GetLastError, (void))                                                             \
    X(const char*, CCOM_ErrorGetString, (int code))                                               \
    X(void, CCOM_Free, (void* memory))                                                            \
    X(CCOM_PSE*, CCOM_PSENew, (void))                                                             \
    X(void, CCOM_PSEFree, (CCOM_PSE * pse))                                                       \
    X(int, CCOM_PSESetMkey, (CCOM_PSE * pse, const unsigned char* data, unsigned length))         \
    X(int, CCOM_PSESetMasks, (CCOM_PSE * pse, const unsigned char* data, unsigned length))        \
    X(int, CCOM_PSESetKEK, (CCOM_PSE * pse, const unsigned char* data, unsigned length))          \
    X(int, CCOM_PSESetRand, (CCOM_PSE * pse, const unsigned char* data, unsigned length))         \
    X(int, CCOM_PSERead, (CCOM_PSE * pse))                                                        \
    X(int, CCOM_PSESetRandCallback, (CCOM_PSE * pse, CCOM_RAND_CALLBACK callback, void* context)) \
    X(int, CCOM_PSEGenerate, (CCOM_PSE * pse))                                                    \
    X(int, CCOM_PSEGetMkey, (CCOM_PSE * pse, unsigned char* buffer, unsigned* length))            \
    X(int, CCOM_PSEGetMasks, (CCOM_PSE * pse, unsigned char* buffer, unsigned* length))           \
    X(int, CCOM_PSEGetKEK, (CCOM_PSE * pse, unsigned char* buffer, unsigned* length))             \
    X(int, CCOM_PSEGetRand, (CCOM_PSE * pse, unsigned char* buffer, unsigned* length))            \
    X(CCOM_KEYPAIR*, CCOM_KeyPairNew, (void))                                                     \
    X(int, CCOM_KeyPairSetPSE, (CCOM_KEYPAIR * pair, CCOM_PSE * pse))                             \
    X(int, CCOM_KeyPairGenerate, (CCOM_KEYPAIR * pair, unsigned algorithm, int curve))            \
    X(CCOM_PRIVATE_KEY*, CCOM_KeyPairGetPrivateKey, (CCOM_KEYPAIR * pair))                        \
    X(void, CCOM_KeyPairFree, (CCOM_KEYPAIR * pair))                                              \
    X(CCOM_PRIVATE_KEY*, CCOM_PrivateKeyNew, (void))                                              \
    X(int, CCOM_PrivateKeySetPSE, (CCOM_PRIVATE_KEY * key, CCOM_PSE * pse))                       \
    X(int, CCOM_PrivateKeySetEncoded,                                                             \
      (CCOM_PRIVATE_KEY * key, const unsigned char* data, unsigned length))                       \
    X(int, CCOM_PrivateKeySetPassword,                                                            \
      (CCOM_PRIVATE_KEY * key, const char* password, unsigned length))                            \
    X(int, CCOM_PrivateKeyRead, (CCOM_PRIVATE_KEY * key))                                         \
    X(int, CCOM_PrivateKeyReadRaw, (CCOM_PRIVATE_KEY * key, unsigned algorithm, int curve))       \
    X(int, CCOM_PrivateKeyGetEncoded,                                                             \
      (CCOM_PRIVATE_KEY * key, unsigned char* buffer, unsigned* length, int flag))                \
    X(CCOM_PUBLIC_KEY*, CCOM_PrivateKeyGetPublicKey, (CCOM_PRIVATE_KEY * key))                    \
    X(void, CCOM_PrivateKeyFree, (CCOM_PRIVATE_KEY * key))                                        \
    X(CCOM_PUBLIC_KEY*, CCOM_PublicKeyNew, (void))                                                \
    X(int, CCOM_PublicKeySetEncoded,                                                              \
      (CCOM_PUBLIC_KEY * key, const unsigned char* data, unsigned length))                        \
    X(int, CCOM_PublicKeyReadRaw, (CCOM_PUBLIC_KEY * key, unsigned algorithm, int curve))         \
    X(int, CCOM_PublicKeyGetEncoded,                                                              \
      (CCOM_PUBLIC_KEY * key, unsigned char* buffer, unsigned* length, int format))               \
    X(void, CCOM_PublicKeyFree, (CCOM_PUBLIC_KEY * key))                                          \
    X(CCOM_SIGN*, CCOM_SignNew, (CCOM_PRIVATE_KEY * key))                                         \
    X(int, CCOM_SignDigest,                                                                       \
      (CCOM_SIGN * sign, const unsigned char* digest, unsigned digestLength,                      \
       unsigned char* buffer, unsigned* length))                                                  \
    X(void, CCOM_SignFree, (CCOM_SIGN * sign))                                                    \
    X(CCOM_VERIFY*, CCOM_VerifyNew, (CCOM_PUBLIC_KEY * key))                                      \
    X(int, CCOM_VerifyDigest,                                                                     \
      (CCOM_VERIFY * verify, const unsigned char* digest, unsigned digestLength,                  \
       const unsigned char* signature, unsigned signatureLength))                                 \
    X(int, CCOM_VerifyInit, (CCOM_VERIFY * verify, unsigned digestId))                            \
    X(int, CCOM_VerifyUpdate, (CCOM_VERIFY * verify, const unsigned char* data, unsigned length)) \
    X(int, CCOM_VerifyFinal,                                                                      \
      (CCOM_VERIFY * verify, const unsigned char* signature, unsigned length))                    \
    X(void, CCOM_VerifyFree, (CCOM_VERIFY * verify))                                              \
    X(CCOM_DIGEST*, CCOM_DigestNew, (unsigned digestId))                                          \
    X(int, CCOM_DigestCtrl, (CCOM_DIGEST * digest, int type, int command, void* argument))        \
    X(int, CCOM_DigestInit, (CCOM_DIGEST * digest))                                               \
    X(int, CCOM_DigestUpdate, (CCOM_DIGEST * digest, const unsigned char* data, unsigned length)) \
    X(int, CCOM_DigestFinal, (CCOM_DIGEST * digest, unsigned char* buffer, unsigned* length))     \
    X(void, CCOM_DigestFree, (CCOM_DIGEST * digest))

#define CCOM_DECLARE(result, name, arguments) result name arguments;
CCOM_FUNCTIONS(CCOM_DECLARE)
#undef CCOM_DECLARE

#ifdef __cplusplus
}
#endif
