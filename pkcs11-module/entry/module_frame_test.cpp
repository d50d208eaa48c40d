#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11-module/card/module_status.h"
#include "pkcs11-module/mechanisms/mechanism_table.h"
#include "pkcs11-module/testing/module_fixture_test_support.h"

namespace kamvo {
namespace {

using testing::FakePcsc;
using testing::ModuleTest;
using testing::pinBytes;

TEST(StatusToCkr, FollowsTheOrderOfItsRules) {
    const struct {
        Status status;
        CK_RV fallback;
        unsigned long expected;
    } cases[] = {
        {kSwFileNotFound, 0, 0x80006A82},
        {kSwFileNotFound, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
        {kSwSecurityNotSatisfied, CKR_PIN_INCORRECT, CKR_USER_NOT_LOGGED_IN},
        {statusOf(0x150), CKR_FUNCTION_FAILED, 0x150},
        {kSwSecurityNotSatisfied, kNoFallback, 0x6982},
        {kCardSignatureArguments, 0, CKR_ARGUMENTS_BAD},
        {kCoreDataInvalid, 0, CKR_DATA_INVALID},
        {kCoreBadDataLength, 0, CKR_DATA_LEN_RANGE},
        {kStatusNoMemory, 0, CKR_HOST_MEMORY},
        {kCoreDataLimit, 0, 0x1B5},  // a key's data limit: CKR_EXCEEDED_MAX_ITERATIONS
        {kTransactionFailed, 0, 0x9100000A},
        {kCoreBadHandle, CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toCkr(c.status, c.fallback), c.expected)
            << std::hex << statusCode(c.status) << " / " << c.fallback;
        // A layer that picks its fallback early leaves the entry point the
        // same answer as a fallback given at the entry point.
        if (c.fallback != 0 && c.fallback != kNoFallback) {
            EXPECT_EQ(toCkr(withFallback(c.status, statusOf(c.fallback))), c.expected)
                << std::hex << statusCode(c.status) << " / " << c.fallback;
        }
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

// Threads that call C_Initialize at the same moment: one of them
// initialises, the others are told it is done, and every one of them then
// works with the locks that one made.
TEST_F(ModuleInitialisation, OneOfConcurrentInitialisationsWins) {
    constexpr size_t kThreads = 16;
    constexpr int kTrials = 40;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE(trial);
        std::barrier start(kThreads);
        std::vector<CK_RV> initialised(kThreads);
        std::vector<CK_RV> listed(kThreads);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                initialised[i] = C_Initialize(nullptr);
                CK_ULONG count = 0;
                listed[i] = C_GetSlotList(CK_FALSE, nullptr, &count);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(std::count(initialised.begin(), initialised.end(), CKR_OK), 1);
        EXPECT_EQ(
            std::count(initialised.begin(), initialised.end(), CKR_CRYPTOKI_ALREADY_INITIALIZED),
            static_cast<long>(kThreads) - 1);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), CKR_OK), static_cast<long>(kThreads));
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    }
}

TEST_F(ModuleInitialisation, FinaliseAndTheEntryPointsBeforeInitialise) {
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_SeedRandom(1, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_InitToken(1, nullptr, 0, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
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

// Before C_Initialize every function that needs the library answers
// CKR_CRYPTOKI_NOT_INITIALIZED, whatever its arguments: here a slot, a
// session and buffers that would otherwise lead to other answers.
TEST_F(ModuleInitialisation, EveryCallNeedingTheLibraryAnswersNotInitialisedBeforeIt) {
    const CK_SLOT_ID slot = 1;
    const CK_SESSION_HANDLE session = 2;
    const CK_OBJECT_HANDLE object = 0x80000001;
    CK_BYTE pin[] = "12345678";
    CK_BYTE data[64] = {};
    CK_BYTE out[64];
    CK_ULONG length = sizeof out;
    CK_ULONG count = 1;
    CK_SLOT_ID slotOut = 0;
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    CK_SESSION_INFO sessionInfo;
    CK_MECHANISM_INFO mechanismInfo;
    CK_MECHANISM_TYPE types[4];
    CK_MECHANISM digest{CKM_GOSTR3411_12_256, nullptr, 0};
    CK_OBJECT_HANDLE handle = 0;
    CK_OBJECT_HANDLE second = 0;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE attribute{CKA_TOKEN, &yes, sizeof yes};
    const struct {
        const char* name;
        std::function<CK_RV()> call;
    } calls[] = {
        {"C_GetInfo", [&] { return C_GetInfo(nullptr); }},
        {"C_GetSlotList", [&] { return C_GetSlotList(CK_FALSE, &slotOut, &count); }},
        {"C_GetSlotInfo", [&] { return C_GetSlotInfo(slot, &slotInfo); }},
        {"C_GetTokenInfo", [&] { return C_GetTokenInfo(slot, &tokenInfo); }},
        {"C_GetMechanismList", [&] { return C_GetMechanismList(slot, types, &count); }},
        {"C_GetMechanismInfo",
         [&] { return C_GetMechanismInfo(slot, CKM_SHA256, &mechanismInfo); }},
        {"C_InitToken", [&] { return C_InitToken(slot, pin, 8, nullptr); }},
        {"C_WaitForSlotEvent",
         [&] { return C_WaitForSlotEvent(CKF_DONT_BLOCK, &slotOut, nullptr); }},
        {"C_OpenSession",
         [&] { return C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle); }},
        {"C_CloseSession", [&] { return C_CloseSession(session); }},
        {"C_CloseAllSessions", [&] { return C_CloseAllSessions(slot); }},
        {"C_GetSessionInfo", [&] { return C_GetSessionInfo(session, &sessionInfo); }},
        {"C_Login", [&] { return C_Login(session, CKU_USER, pin, 8); }},
        {"C_Logout", [&] { return C_Logout(session); }},
        {"C_InitPIN", [&] { return C_InitPIN(session, pin, 8); }},
        {"C_SetPIN", [&] { return C_SetPIN(session, pin, 8, pin, 8); }},
        {"C_CreateObject", [&] { return C_CreateObject(session, &attribute, 1, &handle); }},
        {"C_CopyObject", [&] { return C_CopyObject(session, object, &attribute, 1, &handle); }},
        {"C_DestroyObject", [&] { return C_DestroyObject(session, object); }},
        {"C_GetObjectSize", [&] { return C_GetObjectSize(session, object, &length); }},
        {"C_GetAttributeValue",
         [&] { return C_GetAttributeValue(session, object, &attribute, 1); }},
        {"C_SetAttributeValue",
         [&] { return C_SetAttributeValue(session, object, &attribute, 1); }},
        {"C_FindObjectsInit", [&] { return C_FindObjectsInit(session, &attribute, 1); }},
        {"C_FindObjects", [&] { return C_FindObjects(session, &handle, 1, &count); }},
        {"C_FindObjectsFinal", [&] { return C_FindObjectsFinal(session); }},
        {"C_EncryptInit", [&] { return C_EncryptInit(session, &digest, object); }},
        {"C_Encrypt", [&] { return C_Encrypt(session, data, 16, out, &length); }},
        {"C_EncryptUpdate", [&] { return C_EncryptUpdate(session, data, 16, out, &length); }},
        {"C_EncryptFinal", [&] { return C_EncryptFinal(session, out, &length); }},
        {"C_DecryptInit", [&] { return C_DecryptInit(session, &digest, object); }},
        {"C_Decrypt", [&] { return C_Decrypt(session, data, 16, out, &length); }},
        {"C_DecryptUpdate", [&] { return C_DecryptUpdate(session, data, 16, out, &length); }},
        {"C_DecryptFinal", [&] { return C_DecryptFinal(session, out, &length); }},
        {"C_DigestInit", [&] { return C_DigestInit(session, &digest); }},
        {"C_Digest", [&] { return C_Digest(session, data, 16, out, &length); }},
        {"C_DigestUpdate", [&] { return C_DigestUpdate(session, data, 16); }},
        {"C_DigestKey", [&] { return C_DigestKey(session, object); }},
        {"C_DigestFinal", [&] { return C_DigestFinal(session, out, &length); }},
        {"C_SignInit", [&] { return C_SignInit(session, &digest, object); }},
        {"C_Sign", [&] { return C_Sign(session, data, 16, out, &length); }},
        {"C_SignUpdate", [&] { return C_SignUpdate(session, data, 16); }},
        {"C_SignFinal", [&] { return C_SignFinal(session, out, &length); }},
        {"C_VerifyInit", [&] { return C_VerifyInit(session, &digest, object); }},
        {"C_Verify", [&] { return C_Verify(session, data, 16, out, 64); }},
        {"C_VerifyUpdate", [&] { return C_VerifyUpdate(session, data, 16); }},
        {"C_VerifyFinal", [&] { return C_VerifyFinal(session, out, 64); }},
        {"C_GenerateKey", [&] { return C_GenerateKey(session, &digest, &attribute, 1, &handle); }},
        {"C_GenerateKeyPair",
         [&] {
             return C_GenerateKeyPair(session, &digest, &attribute, 1, &attribute, 1, &handle,
                                      &second);
         }},
        {"C_WrapKey", [&] { return C_WrapKey(session, &digest, object, object, out, &length); }},
        {"C_UnwrapKey",
         [&] { return C_UnwrapKey(session, &digest, object, data, 32, &attribute, 1, &handle); }},
        {"C_DeriveKey",
         [&] { return C_DeriveKey(session, &digest, object, &attribute, 1, &handle); }},
        {"C_GenerateRandom", [&] { return C_GenerateRandom(session, out, 16); }},
        {"C_GetFunctionStatus", [&] { return C_GetFunctionStatus(session); }},
        {"C_CancelFunction", [&] { return C_CancelFunction(session); }},
        {"C_Finalize", [&] { return C_Finalize(nullptr); }},
        {"KamvoPKCS11_CreateCSR",
         [&] {
             const char* subject[] = {"CN", "x"};
             return KamvoPKCS11_CreateCSR(session, object, subject, 2, nullptr, 0, nullptr, 0, out,
                                          &length);
         }},
        {"KamvoPKCS11_VerifyCertificate",
         [&] {
             CK_OBJECT_HANDLE certificate = object;
             return KamvoPKCS11_VerifyCertificate(session, &certificate, 1, &certificate, 1,
                                                  nullptr, nullptr, 0, &count);
         }},
    };
    for (const auto& c : calls) {
        EXPECT_EQ(c.call(), CKR_CRYPTOKI_NOT_INITIALIZED) << c.name;
    }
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

class FinaliseUnderLoad : public ModuleTest {};

// C_Finalize while four threads are inside calls on the token's slot: each
// call in flight finishes or answers CKR_CRYPTOKI_NOT_INITIALIZED, nothing is
// used after C_Finalize freed it (the address sanitizer watches), C_Finalize
// returns, and every call after it answers CKR_CRYPTOKI_NOT_INITIALIZED.
TEST_F(FinaliseUnderLoad, CallsInFlightFinishOrAnswerNotInitialised) {
    const std::vector<CK_RV> duringCalls = {CKR_OK,
                                            CKR_SESSION_EXISTS,
                                            CKR_SESSION_COUNT,
                                            CKR_SESSION_HANDLE_INVALID,
                                            CKR_OPERATION_NOT_INITIALIZED,
                                            CKR_CRYPTOKI_NOT_INITIALIZED};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        }
        const CK_SLOT_ID slot = tokenSlot();
        // An open session keeps C_InitToken from wiping the card.
        open();
        std::atomic<bool> finalised{false};
        std::atomic<int> unexpected{0};
        // Which call, with which answer, and whether after C_Finalize.
        std::atomic<uint64_t> firstUnexpected{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (;;) {
                    const bool after = finalised.load();
                    CK_SESSION_HANDLE session = 0;
                    CK_TOKEN_INFO info;
                    CK_MECHANISM streebog{CKM_GOSTR3411_12_256, nullptr, 0};
                    CK_BYTE data[64] = {};
                    CK_BYTE digest[32];
                    CK_ULONG length = sizeof digest;
                    const CK_RV answers[] = {
                        C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                        C_GetTokenInfo(slot, &info),
                        C_InitToken(slot, pinBytes(testing::kUserPin), 8, nullptr),
                        C_DigestInit(session, &streebog),
                        C_Digest(session, data, sizeof data, digest, &length),
                        C_CloseSession(session),
                    };
                    for (size_t i = 0; i < std::size(answers); ++i) {
                        const CK_RV rv = answers[i];
                        const bool allowed = after
                                                 ? rv == CKR_CRYPTOKI_NOT_INITIALIZED
                                                 : std::find(duringCalls.begin(), duringCalls.end(),
                                                             rv) != duringCalls.end();
                        if (!allowed && unexpected++ == 0) {
                            firstUnexpected = (i << 32) | rv | (after ? 1ul << 63 : 0);
                        }
                    }
                    if (after) {
                        return;
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
        finalised = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(unexpected.load(), 0) << std::hex << firstUnexpected.load();
    }
}

}  // namespace
}  // namespace kamvo
