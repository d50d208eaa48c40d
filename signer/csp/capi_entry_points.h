#pragma once

// The entry-point table behind capi::Wrapper, for the files of the wrapper.

#include "platform/capi/capi_api.h"

namespace capi {

// The 32 entry points, in the order of the table.
#define QUOLT_CAPI_FUNCTIONS(X)            \
    X(CryptAcquireContextA)                \
    X(CryptReleaseContext)                 \
    X(CryptGetProvParam)                   \
    X(CryptSetProvParam)                   \
    X(CryptGenKey)                         \
    X(CryptGetUserKey)                     \
    X(CryptImportKey)                      \
    X(CryptDestroyKey)                     \
    X(CryptGetKeyParam)                    \
    X(CryptSetKeyParam)                    \
    X(CryptExportKey)                      \
    X(CryptCreateHash)                     \
    X(CryptDestroyHash)                    \
    X(CryptHashData)                       \
    X(CryptSignHashA)                      \
    X(CryptVerifySignatureA)               \
    X(CryptGetHashParam)                   \
    X(CryptSetHashParam)                   \
    X(GetLastError)                        \
    X(CryptEncryptMessage)                 \
    X(CryptDecryptMessage)                 \
    X(CryptVerifyDetachedMessageSignature) \
    X(CryptVerifyMessageSignature)         \
    X(CertCreateCertificateContext)        \
    X(CertFreeCertificateContext)          \
    X(CertOpenStore)                       \
    X(CertCloseStore)                      \
    X(CertAddCertificateContextToStore)    \
    X(CertSetCertificateContextProperty)   \
    X(CertFindCertificateInStore)          \
    X(CertEnumCertificatesInStore)         \
    X(CertAddEncodedCertificateToStore)

struct EntryPoints {
#define QUOLT_CAPI_POINTER(name) decltype(&::name) name = nullptr;
    QUOLT_CAPI_FUNCTIONS(QUOLT_CAPI_POINTER)
#undef QUOLT_CAPI_POINTER
};

}  // namespace capi
