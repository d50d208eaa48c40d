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
#include "tests/support/test_support.h"

namespace {

namespace a = algorithms;
namespace fs = std::filesystem;

constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";

// One SoftHSM2 token for the whole test program: the module reads its
// configuration once, when the process first initialises it. The token's
// serial number is set so that SoftHSM serves it in slot 0, where the Kamvo
// engine hashes.
class SoftHsm {
public:
    static SoftHsm* instance() {
        static const std::unique_ptr<SoftHsm> hsm(fs::exists(kSoftHsmModule) ? new SoftHsm()
                                                                             : nullptr);
        return hsm != nullptr && hsm->ready_ ? hsm.get() : nullptr;
    }

    const std::string& kamvoFolder() const { return kamvoFolder_; }

private:
    SoftHsm() : config_("SOFTHSM2_CONF", (folder_ / "softhsm2.conf").string()) {
        const fs::path tokens = folder_ / "tokens";
        fs::create_directories(tokens);
        testsupport::writeFile(folder_ / "softhsm2.conf",
                               testsupport::bytesOf("directories.tokendir = " + tokens.string() +
                                                    "\nobjectstore.backend = file\n"
                                                    "log.level = ERROR\n"));
        const auto init = testsupport::runCommand(
            "softhsm2-util --init-token --free --label digest --pin 1234 --so-pin 5678 "
            ">/dev/null 2>&1");
        if (init.exitCode != 0) {
            return;
        }
        // SoftHSM numbers a token's slot by the low 31 bits of its serial, the
        // last 16 hexadecimal digits of the token folder's name.
        for (const auto& entry : fs::directory_iterator(tokens)) {
            std::string serial = entry.path().filename().string();
            serial.erase(std::remove(serial.begin(), serial.end(), '-'), serial.end());
            if (serial.size() < 16) {
                return;
            }
            serial = serial.substr(serial.size() - 16);
            const fs::path objectFile = entry.path() / "token.object";
            Bytes object = testsupport::readFile(objectFile);
            const auto found =
                std::search(object.begin(), object.end(), serial.begin(), serial.end());
            if (found == object.end()) {
                return;
            }
            const std::string slotZero = serial.substr(0, 8) + "80000000";
            std::copy(slotZero.begin(), slotZero.end(), found);
            testsupport::writeFile(objectFile, object);
        }
        // The Kamvo module's name, served by SoftHSM.
        fs::create_directories(folder_ / "kamvo");
        fs::create_symlink(kSoftHsmModule, folder_ / "kamvo" / "libpkcs11-kamvo.so");
        kamvoFolder_ = (folder_ / "kamvo").string();
        ready_ = true;
    }

    testsupport::TemporaryFolder folder_;
    testsupport::ScopedEnvironment config_;
    std::string kamvoFolder_;
    bool ready_ = false;
};

Bytes openSsl(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
    out.resize(size);
    return out;
}

Bytes reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

class DigestPkcs11Integration : public ::testing::Test {
protected:
    void SetUp() override {
        if (SoftHsm::instance() == nullptr) {
            GTEST_SKIP() << "SoftHSM2 is not installed";
        }
        module_ = Pkcs11::instance(kSoftHsmModule, true);
        slot_ = module_->slotList(true).front();
    }

    std::shared_ptr<Pkcs11> module_;
    CK_SLOT_ID slot_ = 0;
};

TEST_F(DigestPkcs11Integration, TokenOfSlotZeroIsTheInitialisedOne) {
    ASSERT_EQ(slot_, 0u);
    EXPECT_TRUE(module_->tokenInfo(slot_).flags & CKF_TOKEN_INITIALIZED);
}

TEST_F(DigestPkcs11Integration, ShaDigestsEqualOpenSsl) {
    DigestPkcs11 engine(kSoftHsmModule, slot_);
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
    engine.update(testsupport::bytesOf("ab"));
    engine.update(testsupport::bytesOf("c"));
    EXPECT_EQ(engine.doFinal(false), openSsl(EVP_sha1(), testsupport::bytesOf("abc")));
}

TEST_F(DigestPkcs11Integration, RefusesBeforeInitAndForTheTestParamSet) {
    DigestPkcs11 engine(kSoftHsmModule, slot_);
    EXPECT_THROW(engine.update(testsupport::bytesOf("x")), DigestContextNotInitialized);
    EXPECT_THROW(engine.doFinal(false), DigestContextNotInitialized);
    EXPECT_THROW(engine.init(Algorithm(a::kGost3411_94), "1.2.643.2.2.30.0"),
                 FunctionNotImplemented);
    EXPECT_THROW(engine.init(Algorithm(a::kGost3410_2001), "1.2.643.2.2.30.0"),
                 FunctionNotImplemented);
    EXPECT_THROW(engine.init(Algorithm(a::kSha256WithRsa), ""), UnsupportedAlgorithm);
}

TEST_F(DigestPkcs11Integration, GostDigestEqualsTheSoftwareEngineWhenTheModuleHasIt) {
    DigestPkcs11 engine(kSoftHsmModule, slot_);
    const Bytes data = testsupport::randomBytes(333, 3);
    try {
        engine.init(Algorithm(a::kGost3411_94), "1.2.643.2.2.30.1");
    } catch (const pkcs11::Exception& e) {
        GTEST_SKIP() << "this SoftHSM2 has no GOST R 34.11-94: " << e.name();
    }
    engine.update(data);
    DigestStd software;
    EXPECT_EQ(engine.doFinal(false),
              software.digest(data, Algorithm(a::kGost3411_94), false, "1.2.643.2.2.30.1"));
}

TEST_F(DigestPkcs11Integration, KamvoEnginesShareOneSessionAndReopenItOnce) {
    setMsKeyKamvoPkcs11Path(SoftHsm::instance()->kamvoFolder().data(),
                            SoftHsm::instance()->kamvoFolder().size());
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
    EXPECT_NE(detail::kamvoDigestSession(), shared);

    EXPECT_THROW(first.init(Algorithm(a::kGost3411_94), "1.2.643.2.2.30.0"),
                 FunctionNotImplemented);
    setMsKeyKamvoPkcs11Path(nullptr, 0);
}

TEST_F(DigestPkcs11Integration, ModuleErrorsKeepTheirValue) {
    module_->selectSlot(0x7FFFFFF0);
    try {
        module_->openSession(CKF_SERIAL_SESSION);
        FAIL() << "no error";
    } catch (const pkcs11::Exception& e) {
        EXPECT_EQ(e.rv(), static_cast<unsigned long>(CKR_SLOT_ID_INVALID));
        EXPECT_EQ(e.name(), "CKR_SLOT_ID_INVALID");
    }
    module_->selectSlot(slot_);
}

}  // namespace
