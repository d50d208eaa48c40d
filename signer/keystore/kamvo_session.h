#pragma once

// A read-write session on slot 0 of the Kamvo PKCS#11 module, with nobody
// logged in: enough for the checks that need only session objects (signature
// verification with a given public key, certificate chains).

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"

class Pkcs11;

class KamvoSession {
public:
    // Pkcs11LoadError when the module cannot be loaded; the module's errors
    // through pkcs11::checkResult.
    KamvoSession();
    ~KamvoSession();
    KamvoSession(const KamvoSession&) = delete;
    KamvoSession& operator=(const KamvoSession&) = delete;

    // A GOST R 34.10 check of a ready hash with a session public key of the
    // parameter set; the key bytes are X then Y, big-endian.
    bool verifyGost(const Bytes& hash, const Bytes& signature, const Bytes& publicKey,
                    const std::string& paramsOid);
    // A check with a session object made from the template.
    bool verifyWithObject(const Bytes& data, const Bytes& signature,
                          std::vector<CK_ATTRIBUTE>& objectTemplate, CK_MECHANISM_TYPE mechanism);
    // Each DER as a session certificate object of the category.
    std::vector<CK_OBJECT_HANDLE> importCertificateChain(const std::vector<Bytes>& certificates,
                                                         CK_ULONG category);
    // The module's chain check: its result as it comes, the index of the
    // failing certificate in failedIndex.
    CK_RV verifyCertificate(std::vector<CK_OBJECT_HANDLE> chain,
                            std::vector<CK_OBJECT_HANDLE> trusted, const std::vector<Bytes>& crls,
                            CK_ULONG& failedIndex);

private:
    std::shared_ptr<Pkcs11> module_;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};
