#pragma once

// CryptoAPI's certificate stores of the current user ("MY", "ROOT"), its CMS
// message functions and what a CSP tells of its readers: thin calls through
// the entry-point table, failures through throwLastError.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace capi {

// A certificate context; released when the last owner goes.
class CertContext {
public:
    // From DER; the CSP's error when it cannot read it.
    explicit CertContext(const Bytes& der);
    // Adopts a context the CSP handed out; a null one raises its error.
    explicit CertContext(const void* context);
    ~CertContext();
    CertContext(const CertContext&) = delete;
    CertContext& operator=(const CertContext&) = delete;

    const void* handle() const { return context_; }
    // The certificate's encoding as the CSP keeps it.
    Bytes encoded() const;

private:
    const void* context_;
};

class CertStore {
public:
    // A system store of the current user by name ("MY" or "ROOT").
    explicit CertStore(const std::u16string& name);
    ~CertStore();
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;

    void* handle() const { return store_; }
    // The stored copy of the certificate, or nothing.
    std::shared_ptr<CertContext> findExisting(const Bytes& der) const;
    // A certificate whose subject key has the algorithm and these key bits
    // (the subjectPublicKey BIT STRING's content, no unused bits), or nothing.
    std::shared_ptr<CertContext> findByPublicKey(const std::string& algorithmOid,
                                                 const Bytes& keyBits) const;

private:
    void* store_;
};

std::vector<std::shared_ptr<CertContext>> makeCertContexts(const std::vector<Bytes>& ders);

// One plaintext per message, opened with a key of "MY".
std::vector<Bytes> decrypt(const std::vector<Bytes>& messages);
// One envelope per data item, each for every recipient.
std::vector<Bytes> encrypt(const std::vector<Bytes>& recipientCertificates,
                           const std::vector<Bytes>& data, const std::string& contentEncryptionOid);

bool findRootCa(const Bytes& certificateDer);
// capi::Error with CAPI-000024 when it is there already.
void importRootCa(const Bytes& certificateDer);

// The readers the CSP offers (PP_ENUMREADERS of type 75), UTF-8.
std::vector<std::string> availableReaders();

}  // namespace capi
