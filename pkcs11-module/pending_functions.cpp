// Entry points whose object store and cryptographic operations are not in
// this module yet: each answers CKR_FUNCTION_NOT_SUPPORTED until it is.

#include "pkcs11-module/kamvo_pkcs11.h"

namespace {

// The single answer shared by the entry points below. Their parameters are unnamed because none is
// read: an unknown session or a null pointer gives the same code as a good call, and no operation
// is started.
CK_RV notBuiltYet() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

extern "C" {

CK_RV C_SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return notBuiltYet();
}
CK_RV C_Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return notBuiltYet();
}
CK_RV C_SignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return notBuiltYet();
}
CK_RV C_SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return notBuiltYet();
}
CK_RV C_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return notBuiltYet();
}
CK_RV C_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
    return notBuiltYet();
}
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return notBuiltYet();
}
CK_RV C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return notBuiltYet();
}

// The output buffer and its length are left as the caller set them, so the length says nothing
// about a request unless the return code is checked first.
CK_RV KamvoPKCS11_CreateCSR(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, const char**, CK_ULONG,
                            const char**, CK_ULONG, const char**, CK_ULONG, CK_BYTE_PTR,
                            CK_ULONG_PTR) {
    return notBuiltYet();
}

}  // extern "C"
