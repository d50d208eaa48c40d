/*
 * Reads a PEM bundle of certificates from disk and returns them re-encoded as DER. The path is
 * looked up again on each call, so a changed environment variable takes effect on the next read.
 */
#include "panel/net/system_root_store.h"

#include "panel/net/ca_bundle.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr const char* kDefaultBundle = "/etc/ssl/certs/ca-certificates.crt";

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

std::string SystemRootStore::bundlePath() {
    const char* named = std::getenv("SSL_CERT_FILE");
    // A variable that is set but empty counts as unset.
    return named != nullptr && *named != '\0' ? named : kDefaultBundle;
}

std::vector<Bytes> SystemRootStore::certificates() {
    std::vector<Bytes> result;
    const std::unique_ptr<BIO, BioFree> file(BIO_new_file(bundlePath().c_str(), "rb"));
    if (!file) {
        return result;
    }
    for (;;) {
        curl::Certificate certificate(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
        if (!certificate) {
            break;
        }
        // With a null output i2d_X509 only reports the encoded size, which sizes the buffer for
        // the second call.
        const int length = i2d_X509(certificate.get(), nullptr);
        if (length <= 0) {
            continue;
        }
        Bytes der(static_cast<size_t>(length));
        // i2d_X509 moves this pointer past the bytes it writes.
        unsigned char* out = der.data();
        i2d_X509(certificate.get(), &out);
        result.push_back(std::move(der));
    }
    // The read that ends the loop leaves an end-of-file error behind.
    ERR_clear_error();
    return result;
}
