#pragma once

/* The C interface of the MESSAGE-PRO library: the functions the signing
 * library resolves by name, in the order it resolves them. Calls that return
 * int return 0 on success and a MESSAGE-PRO error number otherwise; texts are
 * NUL-terminated cp1251 strings, and a null pointer stands for an empty text.
 * Buffers the library hands back are released with FreeBuffer. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mespro_sign_ctx MESPRO_SIGN_CTX;

/* Password callbacks: copy the secret into buffer (at most size bytes, no
 * terminating zero) and answer its length; a negative answer refuses. */
typedef int (*MESPRO_TOKEN_PIN_CALLBACK)(char* buffer, int size, int reserved,
                                         const char* tokenPath);
typedef int (*MESPRO_PASSWORD_CALLBACK)(char* buffer, int size);

/* Error numbers the signing library tells apart. */
#define MESPRO_ERR_NO_MEMORY 17
#define MESPRO_ERR_PARAMS 101
#define MESPRO_ERR_ALLOC 103
#define MESPRO_ERR_NO_KEY 106
#define MESPRO_ERR_READ_PRIVATE_KEY 107
#define MESPRO_ERR_FILE 110
#define MESPRO_ERR_FORMAT 111
#define MESPRO_ERR_NOT_FOUND 112
#define MESPRO_ERR_SIGNATURE_INVALID 120
#define MESPRO_ERR_ALGORITHM 121
#define MESPRO_ERR_NOT_IMPLEMENTED 150
#define MESPRO_ERR_CALLBACK 160
#define MESPRO_ERR_INIT_CSP 169
#define MESPRO_ERR_TOKEN 175
#define MESPRO_ERR_KEYSTORE_GEN 179
#define MESPRO_ERR_KEY_EXISTS 180

/* ConvertEncodedObject kinds and forms. */
#define MESPRO_OBJECT_CERTIFICATE 2
#define MESPRO_OBJECT_CRL 3
#define MESPRO_FORM_DER 1
#define MESPRO_FORM_PEM 3

/* AddSigner kinds: a key of the PSE by its certificate's serial (hex text),
 * a certificate for checking (DER and a pointer to its length). */
#define MESPRO_SIGNER_PSE_KEY 2
#define MESPRO_SIGNER_CERTIFICATE 4

/* CopyCertificate kinds. */
#define MESPRO_COPY_USER_CERTIFICATE 1
#define MESPRO_COPY_CA_CERTIFICATE 2

/* SetCertificateRequestFlags: bit 0 writes the request as DER, else PEM. */
#define MESPRO_REQUEST_DER 1

#define MESPRO_FUNCTIONS(X)                                                                        \
    X(int, PKCS7Init, (const char* pse, int flags))                                                \
    X(int, PKCS7Final, (void))                                                                     \
    X(int, PSE_Generation, (const char* pse, int reserved, const char* password, int isToken))     \
    X(int, PSE_Erase, (const char* pse))                                                           \
    X(int, PSE_ChangePassword,                                                                     \
      (const char* pse, const char* oldPassword, const char* newPassword))                         \
    X(int, SetNewKeysAlgorithm, (const char* name))                                                \
    X(int, NewKeysGenerationEx,                                                                    \
      (const char* pse, const char* psePassword, int reserved, const char* keyPassword,            \
       int flags))                                                                                 \
    X(int, ChangePrivateKeyPasswordEx,                                                             \
      (const char* pse, const char* psePassword, int reserved, const char* oldPassword,            \
       const char* newPassword))                                                                   \
    X(int, AddPSEPrivateKey, (const char* pse, int flags))                                         \
    X(int, AddPSEPrivateKeyEx,                                                                     \
      (const char* pse, const char* psePassword, const char* keyPassword))                         \
    X(int, AddPSEPrivateKeys, (const char* pse, int flags))                                        \
    X(int, ClearPrivateKeys, (void))                                                               \
    X(char*, GetPrivateKeyAlgorithm,                                                               \
      (const char* pse, const char* psePassword, const char* keyFile, const char* keyPassword))    \
    X(int, SetCertificateRequestFlags, (int flags))                                                \
    X(int, GetCertificateRequestFlags, (void))                                                     \
    X(int, SetDistinguishedNameAttribute, (const char* oid, const char* value))                    \
    X(void, ResetDistinguishedName, (void))                                                        \
    X(int, SetKeyUsage, (int bits, int critical))                                                  \
    X(int, AddCertificatePolicy, (const char* oid, int critical))                                  \
    X(int, SetBasicConstraints, (int isCa, int pathLength))                                        \
    X(int, AddExtendedKeyUsage, (const char* oid, int critical))                                   \
    X(int, SetSubjectSignTool, (void))                                                             \
    X(void, ResetExtensions, (void))                                                               \
    X(int, MakePSECertificateRequest,                                                              \
      (const char* file, const char* pse, int reserved1, int reserved2, int reserved3))            \
    X(int, AddCertificate, (const char* file))                                                     \
    X(int, AddCertificates, (const char* path))                                                    \
    X(int, ClearCertificates, (void))                                                              \
    X(int, GetCertificateBySerial, (const char* serial, char** buffer, int* length))               \
    X(int, AddCA, (const char* file))                                                              \
    X(int, AddCAs, (const char* path))                                                             \
    X(int, ClearCAs, (void))                                                                       \
    X(int, AddCRLs, (const char* path))                                                            \
    X(int, ClearCRLs, (void))                                                                      \
    X(int, GetCertificateInfo, (const char* file, char** buffer, int* length))                     \
    X(int, CertAndPSEPrivateKeyMatch, (const char* file, const char* pse))                         \
    X(int, CertAndPSEPrivateKeyMatchBufferEx,                                                      \
      (const char* certificate, int length, const char* pse))                                      \
    X(int, CertAndPSEPrivateKeysMatch, (const char* file, const char* pse, char* keyFile))         \
    X(char*, GetCertPublicKeyAlgorithm, (const char* file))                                        \
    X(char*, GetCertificateSerial, (const char* file))                                             \
    X(int, ConvertEncodedObject,                                                                   \
      (int kind, const char* data, int length, int form, char** buffer, int* bufferLength,         \
       int reserved))                                                                              \
    X(MESPRO_SIGN_CTX*, GetSignCTX, (void))                                                        \
    X(void, FreeSignCTX, (MESPRO_SIGN_CTX * context))                                              \
    X(int, SetDigestAlgorithm, (MESPRO_SIGN_CTX * context, const char* name))                      \
    X(int, AddSigner,                                                                              \
      (MESPRO_SIGN_CTX * context, int kind, const void* signer, const int* length))                \
    X(int, SignBufferEx,                                                                           \
      (MESPRO_SIGN_CTX * context, const char* data, int length, char** buffer, int* bufferLength,  \
       int flags))                                                                                 \
    X(int, CheckBufferSignEx,                                                                      \
      (MESPRO_SIGN_CTX * context, const char* cms, int length, char** content, int* contentLength, \
       int flags, const char* data, int dataLength))                                               \
    X(int, FileExists, (const char* path))                                                         \
    X(int, MP_CopyFile, (const char* source, const char* destination, int flags))                  \
    X(int, GetMessageProLastError, (void))                                                         \
    X(char*, AllocBuffer, (int length))                                                            \
    X(void, FreeBuffer, (void* buffer))                                                            \
    X(int, EraseAndRemoveFile, (const char* path))                                                 \
    X(int, CopyCertificate, (const char* source, const char* destination, int kind))               \
    X(const char*, GetKeyFileNameForPassword, (void))                                              \
    X(void, SetInputCodePage, (int codePage))                                                      \
    X(void, LogoutToken, (const char* pse))                                                        \
    X(void, SetTokenPinCallbackFun, (MESPRO_TOKEN_PIN_CALLBACK callback))                          \
    X(int, GetTokenInfo, (const char* path, int kind, char* buffer, int* size))                    \
    X(int, TokenInserted, (const char* path))                                                      \
    X(void, SetPSEPasswordCallbackFun, (MESPRO_PASSWORD_CALLBACK callback))                        \
    X(void, SetKeysPasswordCallbackFun, (MESPRO_PASSWORD_CALLBACK callback))

#define MESPRO_DECLARE(result, name, arguments) result name arguments;
MESPRO_FUNCTIONS(MESPRO_DECLARE)
#undef MESPRO_DECLARE

#ifdef __cplusplus
}
#endif
