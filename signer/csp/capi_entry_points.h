#pragma once

// The entry-point table behind capi::Wrapper, for the files of the wrapper.

#include <algorithm>

#include "common/bytes.h"
#include "common/vendor-api/cryptoapi.h"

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

// Reads GetLastError and raises its exception (capi_wrapper.h).
[[noreturn]] void throwLastError();

// The two-call read: the length, then the value into a zeroed buffer of that
// length, cut to what the second call reports; failures through
// throwLastError.
template <typename Call>
Bytes readTwice(Call call) {
    DWORD length = 0;
    if (!call(nullptr, &length)) {
        throwLastError();
    }
    Bytes value(length, 0);
    if (!call(value.data(), &length)) {
        throwLastError();
    }
    value.resize(std::min<size_t>(length, value.size()));
    return value;
}

}  // namespace capi
