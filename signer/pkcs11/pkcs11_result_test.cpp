#include "signer/pkcs11/pkcs11_result.h"

#include <gtest/gtest.h>

#include <string>

#include "common/algorithm_entries.h"
#include "common/message_catalog.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pki/x509_errors.h"
#include "signer/pkcs11/pkcs11_module.h"
#include "signer/records/provider_errors.h"
#include "tests/support/test_support.h"

namespace pkcs11_result_test {

namespace {

namespace a = algorithms;

std::string raised(CK_RV rv) {
    try {
        pkcs11::checkResult(rv);
        return "none";
    } catch (const FunctionCanceled& e) {
        return std::string("FunctionCanceled:") + e.what();
    } catch (const FunctionNotImplemented&) {
        return "FunctionNotImplemented";
    } catch (const PinLengthRange&) {
        return "PinLengthRange";
    } catch (const PinBlocked&) {
        return "PinBlocked";
    } catch (const DeviceNotFound& e) {
        return "DeviceNotFound:" + e.text();
    } catch (const InvalidDevice&) {
        return "InvalidDevice";
    } catch (const pkcs11::Exception& e) {
        return "pkcs11::Exception:" + e.name();
    }
}

TEST(Pkcs11Result, ReturnValuesBecomeTheirErrors) {
    setCatalogLanguage(kLanguageEnglish);
    const struct {
        CK_RV rv;
        const char* error;
    } cases[] = {
        {CKR_OK, "none"},
        {CKR_CANCEL, "FunctionCanceled:User canceled operation"},
        {CKR_FUNCTION_CANCELED, "FunctionCanceled:User canceled operation"},
        {CKR_FUNCTION_NOT_SUPPORTED, "FunctionNotImplemented"},
        {CKR_PIN_LEN_RANGE, "PinLengthRange"},
        {CKR_PIN_LOCKED, "PinBlocked"},
        {CKR_TOKEN_NOT_PRESENT, "DeviceNotFound:"},
        {0x1B6, "InvalidDevice"},
        {CKR_PIN_INCORRECT, "pkcs11::Exception:CKR_PIN_INCORRECT"},
        {CKR_GENERAL_ERROR, "pkcs11::Exception:CKR_GENERAL_ERROR"},
        {0x80000001, "pkcs11::Exception:UNKNOWN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rv);
        EXPECT_EQ(raised(c.rv), c.error);
    }
    setCatalogLanguage(kLanguageRussian);
}

TEST(Pkcs11Result, DigestMechanisms) {
    const struct {
        AlgorithmEntry algorithm;
        CK_MECHANISM_TYPE mechanism;
    } cases[] = {
        {a::kGost3411_94, 0x1210},
        {a::kGost3411_2012_256, CKM_GOSTR3411_12_256},
        {a::kGost3411_2012_512, CKM_GOSTR3411_12_512},
        {a::kSha1, 0x220},
        {a::kSha224, 0x255},
        {a::kSha256, 0x250},
        {a::kSha384, 0x260},
        {a::kSha512, 0x270},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm.name));
        EXPECT_EQ(pkcs11::digestAlgorithm(Algorithm(c.algorithm)), c.mechanism);
    }
    EXPECT_THROW(pkcs11::digestAlgorithm(Algorithm(a::kSha256WithRsa)), UnsupportedAlgorithm);
    EXPECT_THROW(pkcs11::digestAlgorithm(Algorithm()), UnsupportedAlgorithm);
}

TEST(Pkcs11Module, MissingModuleIsALoadErrorNamingIt) {
    testsupport::TemporaryFolder folder;
    // A file that is not a PKCS#11 module at all.
    testsupport::writeFile(folder / "libnot-a-module.so", testsupport::bytesOf("text"));
    for (const std::string& name :
         {std::string("no-such-pkcs11-module"), folder.path() + "\\not-a-module",
          folder.path() + "/not-a-module"}) {
        SCOPED_TRACE(name);
        try {
            Pkcs11::instance(name, true);
            ADD_FAILURE() << "no error";
        } catch (const Pkcs11LoadError& e) {
            EXPECT_NE(e.text().find(name), std::string::npos) << e.text();
        }
    }
}

// A library that loads but is no PKCS#11 module: the loader's error names
// the export it lacks.
TEST(Pkcs11Module, ALibraryWithoutAFunctionListFailsWithTheLoadersError) {
    const std::string name = std::string(QUOLT_TEST_PLUGIN_DIR) + "/quolt_test_plugin";
    try {
        Pkcs11::instance(name, true);
        ADD_FAILURE() << "no error";
    } catch (const Pkcs11LoadError& e) {
        ADD_FAILURE() << e.text();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), baseMessages.formatText("QS-0003", "C_GetFunctionList"));
    }
}

}  // namespace

}  // namespace pkcs11_result_test
