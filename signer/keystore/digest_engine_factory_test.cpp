#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/message_catalog.h"
#include "signer/keystore/digest_engine.h"
#include "signer/keystore/digest_std.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/records/provider_errors.h"
#include "tests/support/test_support.h"

namespace digest_engine_factory_test {

namespace {

template <typename Error>
std::function<void(std::string_view)> raises() {
    return [](std::string_view id) { EXPECT_THROW(getDigestEngine(id), Error) << id; };
}

TEST(DigestEngineFactory, EachTypeGetsItsEngineOrItsError) {
    const struct {
        const char* id;
        std::function<void(std::string_view)> check;
    } cases[] = {
        {"std",
         [](std::string_view id) {
             EXPECT_NE(std::dynamic_pointer_cast<DigestStd>(getDigestEngine(id)), nullptr);
         }},
        {"crc", raises<FunctionNotImplemented>()},
        {"crc2", raises<FunctionNotImplemented>()},
        {"agava", raises<FunctionNotImplemented>()},
        {"rutoken", raises<FunctionNotImplemented>()},
        {"messagepro", raises<FunctionNotImplemented>()},
        {"qzm", raises<FunctionNotImplemented>()},
        {"microsoft", raises<FunctionNotImplemented>()},
        {"STD", raises<FunctionNotImplemented>()},
        {"", raises<FunctionNotImplemented>()},
        {"ccom", raises<CryptoComLoadError>()},
        {"ccom33", raises<CryptoComLoadError>()},
        {"ccom33_40_41", raises<CryptoComLoadError>()},
        {"ccom341", raises<CryptoComLoadError>()},
        {"ccom34", raises<CryptoComLoadError>()},
        {"ccom35", raises<CryptoComLoadError>()},
        {"vipnet", raises<ViPNetCSPLoadError>()},
        {"cryptopro", raises<CryptoProCSPLoadError>()},
        {"signalcom", raises<SignalComCSPLoadError>()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        c.check(c.id);
    }
}

// No vendor module is installed here: the token types fail to load theirs.
TEST(DigestEngineFactory, TokenTypesNameTheModuleThatIsMissing) {
    setCatalogLanguage(kLanguageEnglish);
    testsupport::TemporaryFolder emptyFolder;
    setMsKeyKamvoPkcs11Path(emptyFolder.path().data(), emptyFolder.path().size());
    const struct {
        const char* id;
        std::string module;
    } cases[] = {
        {"rutoken_2", "rtpkcs11ecp"},
        {"rutoken_3220", "rtpkcs11ecp"},
        {"jacarta_2", "jcPKCS11-2"},
        {"kamvo", emptyFolder.path() + "/pkcs11-kamvo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        try {
            getDigestEngine(c.id);
            ADD_FAILURE() << "no error";
        } catch (const Pkcs11LoadError& e) {
            EXPECT_EQ(e.text(), "Loading PKCS #11 library error: " + c.module);
        }
    }
    setMsKeyKamvoPkcs11Path(nullptr, 0);
    setCatalogLanguage(kLanguageRussian);
}

}  // namespace

}  // namespace digest_engine_factory_test
