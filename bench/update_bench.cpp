// The update check beside OpenSSL, in one run: BM_VerifyUpdateSignature is
// ours (CMS parse, SHA-256 of the archive and of the signed attributes,
// PKCS#1 v1.5 over mbed TLS), BM_OpenSSL_CmsVerify is CMS_verify of the same
// detached signature over the same 16 MiB with the signer's certificate
// given (no chain checks). Compare the bytes per second; the target is
// ours >= 0.8 of OpenSSL's.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "host/update/update_signature.h"

namespace {

// 16 << 20 is 16,777,216 bytes, which fits the int length that BIO_new_mem_buf takes. Both
// benchmarks multiply it by their iterations to report bytes per second.
constexpr size_t kArchiveSize = 16u << 20;

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty result, not an
// error, so the fixture reads only after the openssl commands have succeeded.
Bytes readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An RSA-4096 key, its certificate, a 16 MiB archive and its signature, made
// once with the openssl tool.
struct Fixture {
    Fixture() {
        // The process id keeps runs at the same time out of each other's folder.
        folder = std::filesystem::temp_directory_path() /
                 ("quolt-update-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        archive.resize(kArchiveSize);
        // The fixed seed gives the same archive in every run; the cast below keeps the low 8 bits
        // of each 32-bit output.
        std::mt19937 engine(7);
        for (auto& b : archive) {
            b = static_cast<uint8_t>(engine());
        }
        // The unnamed stream closes at the end of this statement, so the whole archive is on disk
        // before openssl signs it.
        std::ofstream(folder / "archive.zip", std::ios::binary)
            .write(reinterpret_cast<const char*>(archive.data()),
                   static_cast<std::streamsize>(archive.size()));
        const std::string f = folder.string();
        // The && chain makes a failure of any step fail the whole command. Without -nodetach the
        // signature leaves the archive out, and -binary stops openssl from translating line
        // endings, so the digest covers the exact bytes.
        const std::string commands = "openssl req -x509 -newkey rsa:4096 -nodes -keyout '" + f +
                                     "/key.pem' -out '" + f +
                                     "/cert.pem' -days 2 -subj /CN=update-signing 2>/dev/null && "
                                     "openssl x509 -in '" +
                                     f + "/cert.pem' -outform DER -out '" + f +
                                     "/cert.der' && "
                                     "openssl cms -sign -binary -md sha256 -outform DER -in '" +
                                     f + "/archive.zip' -signer '" + f + "/cert.pem' -inkey '" + f +
                                     "/key.pem' -out '" + f + "/archive.p7'";
        if (std::system(commands.c_str()) != 0) {
            throw std::runtime_error("openssl could not make the fixture");
        }
        certificate = readAll(folder / "cert.der");
        signature = readAll(folder / "archive.p7");
        certificatePem = readAll(folder / "cert.pem");
    }
    ~Fixture() {
        // The error_code overload reports a failed removal here instead of throwing from a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    Bytes archive;
    Bytes certificate;
    // The same certificate as the DER one, in the form that PEM_read_bio_X509 reads.
    Bytes certificatePem;
    Bytes signature;
};

// Built on the first call, which both benchmarks make before their timed loops, so making the key
// and signing are not measured.
Fixture& fixture() {
    static Fixture made;
    return made;
}

void BM_VerifyUpdateSignature(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        if (!verifyUpdateSignature(f.certificate, f.archive, f.signature)) {
            state.SkipWithError("the signature did not verify");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kArchiveSize);
}
BENCHMARK(BM_VerifyUpdateSignature)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_OpenSSL_CmsVerify(benchmark::State& state) {
    const Fixture& f = fixture();
    // The BIO reads the fixture's memory without copying it.
    BIO* pem = BIO_new_mem_buf(f.certificatePem.data(), static_cast<int>(f.certificatePem.size()));
    ::X509* certificate = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
    BIO_free(pem);
    STACK_OF(X509)* certificates = sk_X509_new_null();
    // The stack now holds the only reference to the certificate; sk_X509_pop_free releases both
    // after the loop.
    sk_X509_push(certificates, certificate);
    for (auto _ : state) {
        // Parsing belongs to the work, as it does in ours.
        const unsigned char* der = f.signature.data();
        // d2i moves der past what it parsed, so each iteration starts again from the signature's
        // first byte.
        CMS_ContentInfo* cms =
            d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(f.signature.size()));
        // Verifying reads this BIO to its end, so each iteration needs a new one.
        BIO* content = BIO_new_mem_buf(f.archive.data(), static_cast<int>(f.archive.size()));
        // CMS_NOINTERN limits the signer lookup to the given stack, and CMS_NO_SIGNER_CERT_VERIFY
        // skips the chain, so no trust store is passed.
        const int ok = cms != nullptr &&
                       CMS_verify(cms, certificates, nullptr, content, nullptr,
                                  CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY) == 1;
        BIO_free(content);
        CMS_ContentInfo_free(cms);
        // Checked after both frees, and left by break, so that a failure still releases the
        // certificates below.
        if (!ok) {
            state.SkipWithError("CMS_verify failed");
            break;
        }
    }
    sk_X509_pop_free(certificates, X509_free);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kArchiveSize);
}
BENCHMARK(BM_OpenSSL_CmsVerify)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
