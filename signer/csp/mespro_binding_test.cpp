#include "signer/csp/mespro_binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>

#include "common/dynamic_library.h"
#include "signer/provider/key_store_sources.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/message_pro_test_support.h"

namespace mespro_binding_test {

namespace {

TEST(MesproBinding, StatusesBecomeTheExceptionsTheContainerTellsApart) {
    EXPECT_NO_THROW(mespro::checkResponse(0));
    EXPECT_THROW(mespro::checkResponse(17), std::bad_alloc);
    EXPECT_THROW(mespro::checkResponse(103), std::bad_alloc);
    EXPECT_THROW(mespro::checkResponse(106), KeyNotSelected);
    EXPECT_THROW(mespro::checkResponse(169), mespro::InitCspError);
    EXPECT_THROW(mespro::checkResponse(179), mespro::KeyStoreGenError);
    EXPECT_THROW(mespro::checkResponse(180), mespro::KeyAlreadyExist);
    for (const int status : {1, 107, 160}) {
        try {
            mespro::checkResponse(status);
            ADD_FAILURE() << status;
        } catch (const mespro::Exception& e) {
            EXPECT_EQ(e.number(), status);
        }
    }
}

TEST(MesproBinding, ACallbackErrorIsRethrownInPlaceOfTheStatusAndDroppedOnSuccess) {
    mespro::keepCallbackError(std::make_exception_ptr(PasswordRequired("/pse")));
    EXPECT_THROW(mespro::checkResponse(160), PasswordRequired);
    // Taken once: the next failure is the library's own again.
    EXPECT_THROW(mespro::checkResponse(160), mespro::Exception);

    mespro::keepCallbackError(std::make_exception_ptr(PinRequired()));
    EXPECT_NO_THROW(mespro::checkResponse(0));
    EXPECT_THROW(mespro::checkResponse(160), mespro::Exception);
}

TEST(MesproBinding, ALibraryWithoutAnExportItNeverCallsIsStillRefusedEveryTime) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        mespro::Api table;
        try {
            mespro::resolveExports(QUOLT_MESPRO_MISSING_EXPORT_DIR, table);
            FAIL() << "the library loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("\"GetCertificateInfo\""), std::string::npos)
                << e.what();
        }
    }
    mespro::Api complete;
    EXPECT_NE(mespro::resolveExports(QUOLT_MESPRO_DIR, complete), nullptr);
    EXPECT_NE(complete.SetKeysPasswordCallbackFun, nullptr);
}

TEST(MesproBinding, TheMachineListsMessageProOnceTheLibraryLoads) {
    mespro::ensureLoaded();
    mespro::ensureLoaded();  // the second request does nothing
    EXPECT_EQ(mesprotest::standInCounter("MesproStandIn_PinCallbackRegistrations"), 1);
    const auto sources = machineKeyStoreSources();
    const auto types = sources->available({});
    EXPECT_NE(std::find(types.begin(), types.end(), "messagepro"), types.end());
    EXPECT_EQ(sources->version("messagepro", {}), "");
}

}  // namespace

}  // namespace mespro_binding_test
