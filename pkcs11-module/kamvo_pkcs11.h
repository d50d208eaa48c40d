#pragma once

// What the Kamvo module offers beyond standard PKCS#11, shared by the module
// and the signing library's token layer: the vendor constants and the
// prototypes of the module's two own exports. Built on p11-kit's pkcs11.h
// (64-bit CK_ULONG, natural alignment); where a vendor structure is given
// in 32-bit words, each word here is a CK_ULONG, in the same order.

#include <p11-kit/pkcs11.h>

// Vendor key types.
#define CKK_KAMVO_MAGMA 0xA3A00013UL
#define CKK_GOSTR3410_512 0xD4321003UL
#define CKK_KUZNYECHIK 0xD4321004UL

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
