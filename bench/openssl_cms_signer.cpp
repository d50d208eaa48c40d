#include "bench/openssl_cms_signer.h"

// The GOST engine is reached through OpenSSL's deprecated engine API.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pki/crypto/gost_engine_peer.h"

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};

}  // namespace

struct OpenSslCmsSigner::Handles {
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    std::unique_ptr<X509, X509Free> certificate;
};

OpenSslCmsSigner::OpenSslCmsSigner(const std::string& keyPath, const std::string& certificatePath)
    : handles_(std::make_unique<Handles>()) {
    if (gostpeer::engine() == nullptr) {
        return;
    }
    std::unique_ptr<BIO, BioFree> keyFile(BIO_new_file(keyPath.c_str(), "r"));
    std::unique_ptr<BIO, BioFree> certFile(BIO_new_file(certificatePath.c_str(), "r"));
    if (!keyFile || !certFile) {
        return;
    }
    handles_->key.reset(PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    handles_->certificate.reset(PEM_read_bio_X509(certFile.get(), nullptr, nullptr, nullptr));
}

OpenSslCmsSigner::~OpenSslCmsSigner() = default;

bool OpenSslCmsSigner::ready() const {
    return handles_->key && handles_->certificate;
}

size_t OpenSslCmsSigner::sign(const Bytes& data) const {
    const int flags = CMS_BINARY | CMS_DETACHED | CMS_NOCERTS | CMS_NOSMIMECAP;
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        CMS_sign(handles_->certificate.get(), handles_->key.get(), nullptr, in.get(), flags));
    if (!cms) {
        return 0;
    }
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    OPENSSL_free(der);
    return length > 0 ? static_cast<size_t>(length) : 0;
}
