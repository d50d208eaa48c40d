// KamvoPKCS11_VerifyCertificate beside OpenSSL's X509_verify_cert with the
// GOST engine on the same three-certificate GOST R 34.10-2012 (256) chain in
// one run: end-entity, intermediate and root, made by the openssl command.
// Both sides decode the DER on every call; compare items_per_second.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <vector>

#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/testing/fake_pcsc_test_support.h"
#include "pki/crypto/gost_engine_peer.h"
#include "tests/support/gost_test_pki.h"

namespace {

const testsupport::GostTestPki& pki() {
    static const testsupport::GostTestPki made("gost2012_256");
    return made;
}

struct ModuleSession {
    kamvo::testing::FakePcsc pcsc;
    CK_SESSION_HANDLE session = 0;
    std::vector<CK_OBJECT_HANDLE> chain;
    CK_OBJECT_HANDLE root = 0;

    ModuleSession() {
        C_Initialize(nullptr);
        // The slot list is read first, as applications do: it makes the
        // software slot 0 known.
        CK_ULONG count = 0;
        C_GetSlotList(CK_FALSE, nullptr, &count);
        C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        chain = {add(pki().der("ee")), add(pki().der("inter"))};
        root = add(pki().der("root"));
    }
    ~ModuleSession() { C_Finalize(nullptr); }

    CK_OBJECT_HANDLE add(Bytes der) {
        CK_ULONG cls = CKO_CERTIFICATE;
        CK_ULONG type = CKC_X_509;
        uint8_t subject[] = {0x30, 0x00};
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                {CKA_SUBJECT, subject, sizeof subject},
                                {CKA_VALUE, der.data(), der.size()}};
        CK_OBJECT_HANDLE handle = 0;
        C_CreateObject(session, templ, 4, &handle);
        return handle;
    }
};

void BM_KamvoVerifyCertificate(benchmark::State& state) {
    ModuleSession module;
    for (auto _ : state) {
        CK_ULONG index = 0;
        const CK_RV rv = KamvoPKCS11_VerifyCertificate(
            module.session, module.chain.data(), 2, &module.root, 1, nullptr, nullptr, 0, &index);
        if (rv != CKR_OK) {
            state.SkipWithError(("the chain did not verify: " + std::to_string(rv)).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KamvoVerifyCertificate);

X509* parse(const Bytes& der) {
    const unsigned char* at = der.data();
    return d2i_X509(nullptr, &at, static_cast<long>(der.size()));
}

void BM_OpenSSL_X509VerifyCert(benchmark::State& state) {
    gostpeer::engine();
    const Bytes ee = pki().der("ee");
    const Bytes inter = pki().der("inter");
    const Bytes root = pki().der("root");
    for (auto _ : state) {
        X509* leaf = parse(ee);
        X509* intermediate = parse(inter);
        X509* anchor = parse(root);
        X509_STORE* store = X509_STORE_new();
        X509_STORE_add_cert(store, anchor);
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        sk_X509_push(untrusted, intermediate);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf, untrusted);
        const int ok = X509_verify_cert(ctx);
        X509_STORE_CTX_free(ctx);
        sk_X509_free(untrusted);
        X509_STORE_free(store);
        X509_free(anchor);
        X509_free(intermediate);
        X509_free(leaf);
        if (ok != 1) {
            state.SkipWithError("OpenSSL did not verify the chain");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSL_X509VerifyCert);

}  // namespace

BENCHMARK_MAIN();
