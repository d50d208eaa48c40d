// cms-add-crl: adds a revocation list to a CMS, through OpenSSL, for tests
// that need a CMS carrying one: OpenSSL's own cms command adds none.
//
//   cms-add-crl IN.der CRL.pem OUT.der
//
// The CMS comes back as OpenSSL writes it (DER). Exit code 0 on success.

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s IN.der CRL.pem OUT.der\n", argv[0]);
        return 2;
    }
    BIO* in = BIO_new_file(argv[1], "rb");
    CMS_ContentInfo* cms = in != nullptr ? d2i_CMS_bio(in, nullptr) : nullptr;
    BIO* crlFile = BIO_new_file(argv[2], "r");
    X509_CRL* crl =
        crlFile != nullptr ? PEM_read_bio_X509_CRL(crlFile, nullptr, nullptr, nullptr) : nullptr;
    BIO* out = nullptr;
    const bool done = cms != nullptr && crl != nullptr && CMS_add1_crl(cms, crl) == 1 &&
                      (out = BIO_new_file(argv[3], "wb")) != nullptr && i2d_CMS_bio(out, cms) == 1;
    if (!done) {
        ERR_print_errors_fp(stderr);
    }
    BIO_free(out);
    X509_CRL_free(crl);
    BIO_free(crlFile);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return done ? 0 : 1;
}
