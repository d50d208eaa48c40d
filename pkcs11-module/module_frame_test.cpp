#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "pkcs11-module/mechanism_table.h"
#include "pkcs11-module/module_fixture_test_support.h"
#include "pkcs11-module/module_status.h"

namespace kamvo {
namespace {

using testing::FakePcsc;

TEST(MapCardErrorToCkr, FollowsTheOrderOfItsRules) {
    const struct {
        uint32_t code;
        uint32_t fallback;
        unsigned long expected;
    } cases[] = {
        {0x6A82, 0, 0x80006A82},
        {0x6A82, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
        {0x6982, CKR_PIN_INCORRECT, CKR_USER_NOT_LOGGED_IN},
        {0x150, CKR_FUNCTION_FAILED, 0x150},
        {0x6982, kNoFallback, 0x6982},
        {0x9130, 0, CKR_ARGUMENTS_BAD},
        {0x80000701, 0, CKR_DATA_INVALID},
        {0x80000A04, 0, CKR_DATA_LEN_RANGE},
        {0x90000002, 0, CKR_HOST_MEMORY},
        {0x9100000A, 0, 0x9100000A},
        {0x80000002, CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mapCardErrorToCkr(c.code, c.fallback), c.expected)
            << std::hex << c.code << " / " << c.fallback;
    }
}

std::atomic<int> callbackCalls{0};
CK_RV countingCreate(void** mutex) {
    ++callbackCalls;
    *mutex = nullptr;
    return CKR_OK;
}
CK_RV countingOther(void*) {
    ++callbackCalls;
    return CKR_OK;
}

class ModuleInitialisation : public ::testing::Test {
protected:
    void TearDown() override { C_Finalize(nullptr); }
    FakePcsc pcsc_;
};

TEST_F(ModuleInitialisation, ArgumentsDecideTheLocking) {
    CK_C_INITIALIZE_ARGS all{countingCreate, countingOther, countingOther, countingOther, 0,
                             nullptr};
    CK_C_INITIALIZE_ARGS three = all;
    three.UnlockMutex = nullptr;
    CK_C_INITIALIZE_ARGS reserved{};
    reserved.pReserved = &all;
    CK_C_INITIALIZE_ARGS withOsLocking = all;
    withOsLocking.flags = CKF_OS_LOCKING_OK;
    CK_C_INITIALIZE_ARGS none{};
    const struct {
        const char* name;
        CK_C_INITIALIZE_ARGS* args;
        CK_RV expected;
    } cases[] = {
        {"callbacks without OS locking", &all, CKR_CANT_LOCK},
        {"three callbacks", &three, CKR_ARGUMENTS_BAD},
        {"reserved pointer", &reserved, CKR_ARGUMENTS_BAD},
        {"callbacks with OS locking", &withOsLocking, CKR_OK},
        {"no locking at all", &none, CKR_OK},
        {"no arguments", nullptr, CKR_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(C_Initialize(c.args), c.expected);
        if (c.expected == CKR_OK) {
            CK_SLOT_ID ids[4];
            CK_ULONG count = 4;
            EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &count), CKR_OK);
            EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
            EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
        }
    }
    EXPECT_EQ(callbackCalls.load(), 0);
}

TEST_F(ModuleInitialisation, FinaliseAndTheEntryPointsBeforeInitialise) {
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_SeedRandom(1, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_InitToken(1, nullptr, 0, nullptr), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_FUNCTION_LIST_PTR list = nullptr;
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 40);
    EXPECT_EQ(list->C_WaitForSlotEvent, &C_WaitForSlotEvent);

    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    int reserved = 0;
    EXPECT_EQ(C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(C_GetFunctionStatus(99), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(ModuleInitialisation, LibraryInformation) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    ASSERT_EQ(C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
              "QUOLT" + std::string(27, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
              "quokcs11, build a8e8a55fb45db104");
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 4);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleInitialisation, MechanismTableOnEverySlot) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID ids[4];
    CK_ULONG slots = 4;
    ASSERT_EQ(C_GetSlotList(CK_FALSE, ids, &slots), CKR_OK);
    ASSERT_EQ(slots, 1u);  // only the software-token slot 0
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetMechanismList(0, nullptr, &count), CKR_OK);
    // The table repeats five rows; the list names each type once.
    EXPECT_EQ(count, 101u);
    CK_MECHANISM_TYPE types[101];
    count = 100;
    EXPECT_EQ(C_GetMechanismList(0, types, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 101u);
    ASSERT_EQ(C_GetMechanismList(0, types, &count), CKR_OK);
    EXPECT_EQ(types[100], CKM_SHA512_RSA_PKCS);
    EXPECT_EQ(types[95], CKM_GOST_KEG);
    EXPECT_EQ(types[80], CKM_GOSTR3410_KEY_PAIR_GEN);
    std::vector<CK_MECHANISM_TYPE> sorted(types, types + 101);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(C_GetMechanismList(7, nullptr, &count), CKR_SLOT_ID_INVALID);

    const struct {
        CK_MECHANISM_TYPE type;
        CK_RV rv;
        CK_MECHANISM_INFO info;
    } cases[] = {
        {CKM_GOSTR3410_KEY_PAIR_GEN, CKR_OK, {256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR}},
        {CKM_SHA256, CKR_OK, {0, 0, CKF_DIGEST}},
        {CKM_ECDSA, CKR_OK, {192, 521, CKF_VERIFY}},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_MECHANISM_INVALID, {}},
        {kMechanismTerminator, CKR_MECHANISM_INVALID, {}},
    };
    for (const auto& c : cases) {
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(C_GetMechanismInfo(0, c.type, &info), c.rv) << std::hex << c.type;
        EXPECT_EQ(info.ulMinKeySize, c.info.ulMinKeySize);
        EXPECT_EQ(info.ulMaxKeySize, c.info.ulMaxKeySize);
        EXPECT_EQ(info.flags, c.info.flags);
    }
}

}  // namespace
}  // namespace kamvo
