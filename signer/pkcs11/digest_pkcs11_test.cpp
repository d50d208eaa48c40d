/*
 * Checks the PKCS#11 digest engines against OpenSSL and the software engine, with SoftHSM2 as the
 * module. For the Kamvo engine the same library is offered through a symlink bearing the Kamvo
 * file name. The fixture skips its tests where SoftHSM2 is absent and otherwise gives them the
 * module and its first slot with a token. The module object and the Kamvo session outlive a single
 * test, so tests that alter the module path or the selected slot put them back at the end.
 */
#include "signer/pkcs11/digest_pkcs11.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "common/algorithm_entries.h"
#include "signer/keystore/digest_engine.h"
#include "signer/keystore/digest_std.h"
#include "signer/pkcs11/pkcs11_module.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/kamvo_digest_session.h"
#include "tests/support/softhsm.h"
#include "tests/support/test_support.h"

namespace digest_pkcs11_test {

namespace {

namespace a = algorithms;
namespace fs = std::filesystem;

constexpr const char* kSoftHsmModule = testsupport::SoftHsm::kModuleFile;

constexpr const char* kDigestLabel = "digest";

// SoftHSM2 under the Kamvo module's name, for the engines that load it by
// that name; its first token sits in slot 0, where they hash.
class KamvoNamedSoftHsm {
public:
    static KamvoNamedSoftHsm* instance() {
        // The static is set once per process, so a missing SoftHSM2 is remembered as null. The
        // private constructor rules out make_unique, hence the plain new.
        static const std::unique_ptr<KamvoNamedSoftHsm> named(
            testsupport::SoftHsm::instance({kDigestLabel}) != nullptr ? new KamvoNamedSoftHsm()
                                                                      : nullptr);
        return named.get();
    }

    std::string kamvoFolder() const { return folder_.path(); }

private:
    KamvoNamedSoftHsm() {
        // The link's folder is later set as the Kamvo path; loading the Kamvo file name from it
        // then yields SoftHSM2.
        fs::create_symlink(kSoftHsmModule, fs::path(folder_.path()) / "libpkcs11-kamvo.so");
    }

    testsupport::TemporaryFolder folder_;
};

Bytes openSsl(const EVP_MD* md, const Bytes& data) {
    // The buffer starts at the largest digest OpenSSL has and is cut to the real size, such as 32
    // for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
    out.resize(size);
    return out;
}

// Taken by value, so the caller's digest keeps its order.
Bytes reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

class DigestPkcs11Integration : public ::testing::Test {
protected:
    void SetUp() override {
        if (KamvoNamedSoftHsm::instance() == nullptr) {
            GTEST_SKIP() << "skip condition no-softhsm2: SoftHSM2 is not installed";
        }
        module_ = Pkcs11::instance(kSoftHsmModule, true);
        slot_ = module_->slotList(true).front();
    }

    std::shared_ptr<Pkcs11> module_;
    CK_SLOT_ID slot_ = 0;
};

TEST_F(DigestPkcs11Integration, TokenOfSlotZeroIsTheInitialisedOne) {
    // DigestKamvo has slot 0 fixed in its code, so the Kamvo test below depends on this.
    ASSERT_EQ(slot_, 0u);
    EXPECT_TRUE(module_->tokenInfo(slot_).flags & CKF_TOKEN_INITIALIZED);
}

TEST_F(DigestPkcs11Integration, ShaDigestsEqualOpenSsl) {
    DigestPkcs11 engine(kSoftHsmModule, slot_);
    // The sizes cover an empty message, a single byte, exactly one 64-byte SHA block and a length
    // beyond 65535. One engine serves them all, which also exercises the change of session between
    // messages.
    for (size_t size : {0u, 1u, 64u, 1000u, 70000u}) {
        SCOPED_TRACE(size);
        const Bytes data = testsupport::randomBytes(size, static_cast<unsigned>(size));
        EXPECT_EQ(engine.digest(data, Algorithm(a::kSha256), false, ""),
                  openSsl(EVP_sha256(), data));
        EXPECT_EQ(engine.digest(data, Algorithm(a::kSha256), true, ""),
                  reversed(openSsl(EVP_sha256(), data)));
        EXPECT_EQ(engine.digest(data, Algorithm(a::kSha1), false, ""), openSsl(EVP_sha1(), data));
    }
    engine.init(Algorithm(a::kSha1), "");
    // Splitting "abc" over two updates shows that the digest state carries over between calls.
    engine.update(testsupport::bytesOf("ab"));
    engine.update(testsupport::bytesOf("c"));
    EXPECT_EQ(engine.doFinal(false), openSsl(EVP_sha1(), testsupport::bytesOf("abc")));
}

TEST_F(DigestPkcs11Integration, RefusesBeforeInitAndForTheTestParamSet) {
    DigestPkcs11 engine(kSoftHsmModule, slot_);
    EXPECT_THROW(engine.update(testsupport::bytesOf("x")), DigestContextNotInitialized);
    EXPECT_THROW(engine.doFinal(false), DigestContextNotInitialized);
    // The GOST refusals come before a session is opened, so they hold even for a module without
    // GOST digests.
    EXPECT_THROW(engine.init(Algorithm(a::kGost3411_94), "1.2.643.2.2.30.0"),
                 FunctionNotImplemented);
    EXPECT_THROW(engine.init(Algorithm(a::kGost3410_2001), "1.2.643.2.2.30.0"),
                 FunctionNotImplemented);
    // A signature algorithm has no digest mechanism; this error arises only after the session has
    // been opened.
    EXPECT_THROW(engine.init(Algorithm(a::kSha256WithRsa), ""), UnsupportedAlgorithm);
}

TEST_F(DigestPkcs11Integration, GostDigestEqualsTheSoftwareEngineWhenTheModuleHasIt) {
    DigestPkcs11 engine(kSoftHsmModule, slot_);
    const Bytes data = testsupport::randomBytes(333, 3);
    // Only init is guarded, because a module lacking the mechanism reports it there. Errors from
    // update or doFinal still fail the test.
    try {
        engine.init(Algorithm(a::kGost3411_94), "1.2.643.2.2.30.1");
    } catch (const pkcs11::Exception& e) {
        GTEST_SKIP()
            << "skip condition module-without-gost-digest: this SoftHSM2 has no GOST R 34.11-94: "
            << e.name();
    }
    engine.update(data);
    DigestStd software;
    EXPECT_EQ(engine.doFinal(false),
              software.digest(data, Algorithm(a::kGost3411_94), false, "1.2.643.2.2.30.1"));
}

TEST_F(DigestPkcs11Integration, KamvoEnginesShareOneSessionAndReopenItOnce) {
    const std::string kamvoFolder = KamvoNamedSoftHsm::instance()->kamvoFolder();
    // The path has to be set before the first DigestKamvo, whose constructor loads the module from
    // it.
    setMsKeyKamvoPkcs11Path(kamvoFolder.data(), kamvoFolder.size());
    // Zero stands for no session and forces the next constructor to open one, whatever ran
    // earlier.
    detail::setKamvoDigestSession(0);
    DigestKamvo first;
    const CK_SESSION_HANDLE shared = detail::kamvoDigestSession();
    ASSERT_NE(shared, 0u);
    DigestKamvo second;
    EXPECT_EQ(detail::kamvoDigestSession(), shared);

    const Bytes data = testsupport::randomBytes(100, 5);
    EXPECT_EQ(first.digest(data, Algorithm(a::kSha256), false, ""), openSsl(EVP_sha256(), data));

    // The module drops the session: the next init opens a new one.
    const auto module = Pkcs11::instance(pkcs11::kamvoModulePath(), true);
    module->closeSession(shared);
    EXPECT_EQ(second.digest(data, Algorithm(a::kSha1), false, ""), openSsl(EVP_sha1(), data));
    // A changed handle proves that init reopened the session, given that the module numbers the
    // new one differently.
    EXPECT_NE(detail::kamvoDigestSession(), shared);

    EXPECT_THROW(first.init(Algorithm(a::kGost3411_94), "1.2.643.2.2.30.0"),
                 FunctionNotImplemented);
    setMsKeyKamvoPkcs11Path(nullptr, 0);
}

TEST_F(DigestPkcs11Integration, ModuleErrorsKeepTheirValue) {
    // No such slot exists, so opening a session on the selected slot must fail with the module's
    // own code.
    module_->selectSlot(0x7FFFFFF0);
    try {
        module_->openSession(CKF_SERIAL_SESSION);
        FAIL() << "no error";
    } catch (const pkcs11::Exception& e) {
        EXPECT_EQ(e.rv(), static_cast<unsigned long>(CKR_SLOT_ID_INVALID));
        EXPECT_EQ(e.name(), "CKR_SLOT_ID_INVALID");
    }
    // The module object is shared, so the bad slot would otherwise stay selected for later users.
    module_->selectSlot(slot_);
}

}  // namespace

}  // namespace digest_pkcs11_test
