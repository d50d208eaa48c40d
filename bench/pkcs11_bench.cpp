// One CMS signature of 1 KiB through the PKCS#11 token base on SoftHSM2
// (session, login, key-password check, sign, logout), beside the bare module
// calls of the same sequence in the same run: open a session, log in, find
// the private key, sign the DigestInfo of the signed attributes' SHA-256
// digest, log out, close. Compare BM_TokenCmsSign with BM_BareModuleSequence.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/algorithm_entries.h"
#include "common/code_pages.h"
#include "common/shared_constants.h"
#include "pki/der.h"
#include "signer/keystore/digest_std.h"
#include "signer/keystore/verify_sign_engine.h"
#include "signer/testing/pkcs11_test_support.h"
#include "tests/support/softhsm.h"
#include "tests/support/test_support.h"

namespace {

namespace a = algorithms;
using testsupport::SoftHsm;

constexpr const char* kLabel = "bench";

struct Bench {
    std::shared_ptr<pkcs11test::SoftHsmToken> token;
    KeyStore::Key key;
    pkcs9::Attributes attributes;
    CK_SLOT_ID slot = 0;
};

Bench* bench() {
    static const std::unique_ptr<Bench> state = []() -> std::unique_ptr<Bench> {
        if (SoftHsm::instance({kLabel}) == nullptr) {
            return nullptr;
        }
        auto made = std::make_unique<Bench>();
        const auto module = Pkcs11::instance(SoftHsm::kModuleName, true);
        made->slot = pkcs11test::slotOfLabel(*module, kLabel);
        made->token = std::make_shared<pkcs11test::SoftHsmToken>(
            pkcs11test::slotDescriptionOfLabel(*module, kLabel),
            pkcs11test::tokenIdOfLabel(*module, kLabel));
        made->token->setPin(utils::utf8ToUtf16(SoftHsm::kUserPin));
        made->key = made->token->createNewRsaKey("Bench", 0, u"bench", 2048);
        const Bytes content = testsupport::randomBytes(1024, 7);
        made->attributes.addValue(oid::kContentType, der::encodeOid(oid::kCmsData));
        made->attributes.addValue(
            oid::kMessageDigest,
            der::encodeOctetString(DigestStd().digest(content, Algorithm(a::kSha256), false, "")));
        return made;
    }();
    return state.get();
}

void BM_TokenCmsSign(benchmark::State& state) {
    Bench* b = bench();
    if (b == nullptr) {
        state.SkipWithError("SoftHSM2 is not installed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(b->token->cmsSign(b->key, {b->attributes}, false));
    }
}
BENCHMARK(BM_TokenCmsSign)->Unit(benchmark::kMicrosecond);

void BM_BareModuleSequence(benchmark::State& state) {
    Bench* b = bench();
    if (b == nullptr) {
        state.SkipWithError("SoftHSM2 is not installed");
        return;
    }
    CK_FUNCTION_LIST& f = Pkcs11::instance(SoftHsm::kModuleName, true)->functions();
    Bytes pin = testsupport::bytesOf(SoftHsm::kUserPin);
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    Bytes id{0x01, 0x01};
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                             {CKA_ID, id.data(), id.size()}};
    DigestStd digest;
    for (auto _ : state) {
        CK_SESSION_HANDLE session = 0;
        f.C_OpenSession(b->slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        f.C_Login(session, CKU_USER, pin.data(), pin.size());
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG found = 0;
        f.C_FindObjectsInit(session, search, 2);
        f.C_FindObjects(session, &key, 1, &found);
        f.C_FindObjectsFinal(session);
        Bytes digestInfo = detail::rsaDigestInfo(
            Algorithm(a::kSha256),
            digest.digest(b->attributes.encode(), Algorithm(a::kSha256), false, ""));
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        f.C_SignInit(session, &mechanism, key);
        CK_ULONG length = 0;
        f.C_Sign(session, digestInfo.data(), digestInfo.size(), nullptr, &length);
        Bytes signature(length);
        f.C_Sign(session, digestInfo.data(), digestInfo.size(), signature.data(), &length);
        benchmark::DoNotOptimize(signature);
        f.C_Logout(session);
        f.C_CloseSession(session);
    }
}
BENCHMARK(BM_BareModuleSequence)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
