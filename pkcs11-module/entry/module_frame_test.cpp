/*
 * Drives the module through its public C functions and checks the code each call answers, at the
 * three stages of its life: before C_Initialize, while it runs, and while C_Finalize stops it. The
 * single-threaded tests walk tables of calls with expected codes, and one of them also compares
 * each answer with a map of the codes listed for that function. The threaded tests make
 * initialisation, finalisation and ordinary calls overlap, and accept only the answers such a race
 * can give. The module's state is process-wide, so a test that left it initialised would change
 * what the next C_Initialize answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/mechanisms/mechanism_table.h"
#include "pkcs11-module/testing/module_fixture_test_support.h"
#include "pkcs11-module/testing/secret_key_test_support.h"
#include "tests/support/test_support.h"

namespace kamvo {
namespace module_frame_test {

namespace {

using testing::FakePcsc;
using testing::ModuleTest;
using testing::pinBytes;

// Shared by both stub callbacks below and not reset between cases, so one check at the end of the
// locking test covers each initialisation it made.
std::atomic<int> callbackCalls{0};
// Answers CKR_OK and hands back a null mutex, so that a module which did call it would carry on as
// if a mutex had been made. Only the counter would then give the call away, which is why the test
// reads the counter as well as the return codes.
CK_RV countingCreate(void** mutex) {
    ++callbackCalls;
    *mutex = nullptr;
    return CKR_OK;
}
// Destroying, locking and unlocking a mutex have the same signature, so this one function fills
// those three places of the initialisation arguments.
CK_RV countingOther(void*) {
    ++callbackCalls;
    return CKR_OK;
}

// Fixture for tests that begin with the module not initialised and call C_Initialize themselves.
// The fake PC/SC layer has no reader unless the test adds one.
class ModuleInitialisation : public ::testing::Test {
protected:
    // The result is dropped on purpose: a test that has already finalised gets
    // CKR_CRYPTOKI_NOT_INITIALIZED here, which is fine. Without this call, a test that stopped at
    // a failed ASSERT would leave the module running, and the next test's C_Initialize would
    // answer CKR_CRYPTOKI_ALREADY_INITIALIZED.
    void TearDown() override { C_Finalize(nullptr); }
    // As a member it outlives TearDown, so the C_Finalize there still finds the fake when it
    // releases the reader context.
    FakePcsc pcsc_;
};

// Follows the order of checks in initialize: the reserved pointer first, then the number of
// callbacks, which must be 0 or 4, then the OS locking flag. With that flag the module takes its
// own OS routines and ignores the caller's callbacks; without it, four callbacks give
// CKR_CANT_LOCK, and no callbacks leave the locking routines empty.
TEST_F(ModuleInitialisation, ArgumentsDecideTheLocking) {
    CK_C_INITIALIZE_ARGS all{countingCreate, countingOther, countingOther, countingOther, 0,
                             nullptr};
    // Three of the four callbacks are left, a count that is neither 0 nor 4, so the answer is
    // CKR_ARGUMENTS_BAD before the flags are looked at. With all four and the same flags of 0 the
    // answer is CKR_CANT_LOCK.
    CK_C_INITIALIZE_ARGS three = all;
    three.UnlockMutex = nullptr;
    CK_C_INITIALIZE_ARGS reserved{};
    // Only the fact that the pointer is not null matters; what it points to is not read.
    reserved.pReserved = &all;
    CK_C_INITIALIZE_ARGS withOsLocking = all;
    withOsLocking.flags = CKF_OS_LOCKING_OK;
    // Zero flags and no callbacks, which differs from passing a null pointer: for null, initialize
    // presets CKF_OS_LOCKING_OK itself. Both are accepted, but only the null pointer ends up with
    // the OS routines.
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
    // The cases can share one process because a refused C_Initialize returns before it has made a
    // lock or set a flag, so the next case again starts from a module that is not initialised.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(C_Initialize(c.args), c.expected);
        // Only an accepted case has something to use and undo. The slot list call takes the module
        // through its locks with the routines just chosen, the second C_Initialize must be refused
        // while the first still holds, and C_Finalize clears the way for the next case.
        if (c.expected == CKR_OK) {
            CK_SLOT_ID ids[4];
            // In and out: the capacity of ids on the way in, the number of slots on the way out.
            CK_ULONG count = 4;
            EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &count), CKR_OK);
            EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
            EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
        }
    }
    // Callbacks were handed over in three of the cases, once together with OS locking in a call
    // that succeeded, and still none may have been called.
    EXPECT_EQ(callbackCalls.load(), 0);
}

// Threads that call C_Initialize at the same moment: one of them
// initialises, the others are told it is done, and every one of them then
// works with the locks that one made.
TEST_F(ModuleInitialisation, OneOfConcurrentInitialisationsWins) {
    // Sixteen threads over forty trials make 640 calls of C_Initialize, of which exactly 40 may
    // answer CKR_OK, one in each trial.
    constexpr size_t kThreads = 16;
    constexpr int kTrials = 40;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE(trial);
        // Releases the threads together once all sixteen have arrived. Without it the first thread
        // could be through C_Initialize before the last one was even created, and the calls would
        // seldom overlap.
        std::barrier start(kThreads);
        // Each thread writes only the element with its own index, so no lock is needed, and the
        // main thread reads the results only after joining.
        std::vector<CK_RV> initialised(kThreads);
        std::vector<CK_RV> listed(kThreads);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop goes on changing it while the thread
            // runs; the rest is captured by reference and outlives the threads, which are joined
            // within the same trial.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                initialised[i] = C_Initialize(nullptr);
                CK_ULONG count = 0;
                // A thread that was told the module is already initialised got that answer only
                // after the winner had let go of the lifecycle mutex, by which time the locks were
                // made. So this call must succeed for losers and winner alike. The null list asks
                // for the number of slots only.
                listed[i] = C_GetSlotList(CK_FALSE, nullptr, &count);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // With 16 threads the results must split into 1 and 15. Checking both counts also catches
        // a thread that got some third answer, which one count alone could miss.
        EXPECT_EQ(std::count(initialised.begin(), initialised.end(), CKR_OK), 1);
        EXPECT_EQ(
            std::count(initialised.begin(), initialised.end(), CKR_CRYPTOKI_ALREADY_INITIALIZED),
            static_cast<long>(kThreads) - 1);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), CKR_OK), static_cast<long>(kThreads));
        // An ASSERT, since the next trial depends on it: with the module still initialised, no
        // thread could win and the later trials would only report failures that follow from this
        // one.
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    }
}

TEST_F(ModuleInitialisation, FinaliseAndTheEntryPointsBeforeInitialise) {
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The functions the module does not support answer from a stub that does not look at the
    // module's state, so the answer here is the same before and after C_Initialize. C_InitToken on
    // the next line does look, and says so.
    EXPECT_EQ(C_SeedRandom(1, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_InitToken(1, nullptr, 0, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_FUNCTION_LIST_PTR list = nullptr;
    // C_GetFunctionList has to work before C_Initialize, because a caller that loads the module
    // finds C_Initialize itself through this list. Only a null pointer is refused.
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 40);
    // The list is filled by position and this is its last entry. An entry left out further up,
    // where the types still let it compile, would shift the rest and leave this one null.
    EXPECT_EQ(list->C_WaitForSlotEvent, &C_WaitForSlotEvent);

    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // Lends its address as a reserved pointer that is not null. C_Finalize refuses it before it
    // clears the running flag, so the module must go on working, which the C_GetInfo call after it
    // shows.
    int reserved = 0;
    EXPECT_EQ(C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetInfo(&info), CKR_OK);
    // No session has been opened, so the handle 99 is unknown. Both functions for parallel calls
    // look the session up first and answer CKR_FUNCTION_NOT_PARALLEL only for one that exists.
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
    // One mechanism serves the encrypting, signing, wrapping and key generating calls as well,
    // though it is a digest. That does not matter here: the missing initialisation must be noticed
    // before the mechanism is looked at.
    CK_MECHANISM digest{CKM_GOSTR3411_12_256, nullptr, 0};
    CK_OBJECT_HANDLE handle = 0;
    CK_OBJECT_HANDLE second = 0;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE attribute{CKA_TOKEN, &yes, sizeof yes};
    const struct {
        const char* name;
        // The lambdas have different types, and std::function lets them share one array. They
        // refer to the locals above, which live as long as the table does.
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
    // The order of the rows does not matter, because no call may get as far as changing anything.
    // The C_GetInfo row shows the precedence: its null pointer gives CKR_ARGUMENTS_BAD once the
    // module runs, but CKR_CRYPTOKI_NOT_INITIALIZED here. The name is printed because the code
    // alone would not tell which row failed.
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
    // The field has 32 bytes, is padded with blanks and has no terminating zero, so the string is
    // built with an explicit length. The name takes 5 bytes and the padding the other 27.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
              "QUOLT" + std::string(27, ' '));
    // This text fills its 32 bytes exactly and needs no padding: 16 characters up to and including
    // the blank after "build", then 16 of build identifier. The module asserts the length at
    // compile time, so a new text must have 32 characters too, and must be changed here as well.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
              "quokcs11, build a8e8a55fb45db104");
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 4);
    EXPECT_EQ(info.flags, 0u);
    // The null pointer is reported only because the module is running; the check for
    // initialisation comes first in C_GetInfo.
    EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleInitialisation, MechanismTableOnEverySlot) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID ids[4];
    CK_ULONG slots = 4;
    ASSERT_EQ(C_GetSlotList(CK_FALSE, ids, &slots), CKR_OK);
    // An ASSERT, since the calls below name slot 0 directly and take slot 7 for one that does not
    // exist.
    ASSERT_EQ(slots, 1u);  // only the software-token slot 0
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetMechanismList(0, nullptr, &count), CKR_OK);
    // The table repeats five rows; the list names each type once.
    EXPECT_EQ(count, 101u);
    CK_MECHANISM_TYPE types[101];
    // One entry fewer than needed. The call must write nothing into types but set count to 101,
    // and the call after it passes that same count back as the capacity, which is the way a caller
    // would retry.
    count = 100;
    EXPECT_EQ(C_GetMechanismList(0, types, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 101u);
    ASSERT_EQ(C_GetMechanismList(0, types, &count), CKR_OK);
    // Three fixed positions pin the order of the list as well as its contents: with 101 entries,
    // index 100 is the last one. A mechanism added to or taken from the table moves these indexes
    // and the count of 101 together.
    EXPECT_EQ(types[100], CKM_SHA512_RSA_PKCS);
    EXPECT_EQ(types[95], CKM_GOST_KEG);
    EXPECT_EQ(types[80], CKM_GOSTR3410_KEY_PAIR_GEN);
    // Sorting a copy brings equal types next to each other, so adjacent_find reaches the end only
    // if each type occurs once. The copy leaves types in the module's order.
    std::vector<CK_MECHANISM_TYPE> sorted(types, types + 101);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    // The slot is checked before the count pointer and the list, so an unknown slot is reported
    // even where the call would only ask for the number of mechanisms.
    EXPECT_EQ(C_GetMechanismList(7, nullptr, &count), CKR_SLOT_ID_INVALID);

    // For a mechanism that is not found the expected information is all zeros. That is no answer
    // of the module: C_GetMechanismInfo returns before it writes, so the zeros are those the loop
    // put there.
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
        // Zeroed anew for each case. Values left from the case before would make the two
        // mechanisms that must not be found look as if they had been filled in.
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(C_GetMechanismInfo(0, c.type, &info), c.rv) << std::hex << c.type;
        EXPECT_EQ(info.ulMinKeySize, c.info.ulMinKeySize);
        EXPECT_EQ(info.ulMaxKeySize, c.info.ulMaxKeySize);
        EXPECT_EQ(info.flags, c.info.flags);
    }
}

// What the PKCS#11 v2.40 standard lists for each function (its section 5,
// with CKR_ACTION_PROHIBITED where v2.40 added it), beyond what any
// function may return: CKR_OK, CKR_GENERAL_ERROR, CKR_HOST_MEMORY and
// CKR_FUNCTION_FAILED, and, for a function with a session or a token, the
// session's and the token's codes of its section 5.1.
enum class Uses { Nothing, Token, Session };

// What one function may answer: the codes of its own in the vector, and in uses the group of
// shared codes that listedFor adds to them. Codes that come with a session or a token are
// therefore not repeated in each row.
struct ListedCodes {
    Uses uses;
    std::vector<CK_RV> codes;
};

// Built once, on the first call, and returned by reference, so an iterator from one call can be
// compared with the end from another. The shared vectors come first because the rows of the map
// are put together from them.
const std::map<std::string, ListedCodes>& v240Codes() {
    constexpr CK_RV kNotInitialised = CKR_CRYPTOKI_NOT_INITIALIZED;
    constexpr CK_RV kCanceled = CKR_FUNCTION_CANCELED;
    // Shared by the calls that carry on an operation already begun, such as updating, finishing or
    // fetching results. Hence it has CKR_OPERATION_NOT_INITIALIZED, where the list for the Init
    // calls has CKR_OPERATION_ACTIVE.
    static const std::vector<CK_RV> kData = {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL,
                                             kNotInitialised, kCanceled,
                                             CKR_OPERATION_NOT_INITIALIZED};
    // Shared by the Init calls that take a key. CKR_ARGUMENTS_BAD is left out because
    // C_EncryptInit uses this list as it stands; the rows for decrypting, signing and verifying
    // add that code themselves. Putting it in here would make the entry in kKeptAnswers pointless.
    static const std::vector<CK_RV> kInit = {kNotInitialised,
                                             kCanceled,
                                             CKR_KEY_FUNCTION_NOT_PERMITTED,
                                             CKR_KEY_HANDLE_INVALID,
                                             CKR_KEY_SIZE_RANGE,
                                             CKR_KEY_TYPE_INCONSISTENT,
                                             CKR_MECHANISM_INVALID,
                                             CKR_MECHANISM_PARAM_INVALID,
                                             CKR_OPERATION_ACTIVE,
                                             CKR_PIN_EXPIRED,
                                             CKR_USER_NOT_LOGGED_IN};
    // Takes the codes by value and returns the longer copy, so the shared vectors stay as they
    // are. Appending to a shared list in place would let the extra codes of one function leak into
    // the rows built after it.
    const auto with = [](std::vector<CK_RV> codes, std::initializer_list<CK_RV> more) {
        codes.insert(codes.end(), more);
        return codes;
    };
    // Shared by the calls that make or change an object from a template: creating, copying,
    // setting attributes, generating, unwrapping and deriving. Codes about an existing object or
    // key are added row by row, since C_CreateObject, for one, takes no such handle.
    static const std::vector<CK_RV> kNewObject = {CKR_ARGUMENTS_BAD,
                                                  CKR_ATTRIBUTE_READ_ONLY,
                                                  CKR_ATTRIBUTE_TYPE_INVALID,
                                                  CKR_ATTRIBUTE_VALUE_INVALID,
                                                  kNotInitialised,
                                                  CKR_DOMAIN_PARAMS_INVALID,
                                                  kCanceled,
                                                  CKR_MECHANISM_INVALID,
                                                  CKR_MECHANISM_PARAM_INVALID,
                                                  CKR_OPERATION_ACTIVE,
                                                  CKR_PIN_EXPIRED,
                                                  CKR_SESSION_READ_ONLY,
                                                  CKR_TEMPLATE_INCOMPLETE,
                                                  CKR_TEMPLATE_INCONSISTENT,
                                                  CKR_TOKEN_WRITE_PROTECTED,
                                                  CKR_USER_NOT_LOGGED_IN};
    // The key is the function's name as text and must match the name in the test's table letter by
    // letter, because listedFor refuses a name it does not find.
    static const std::map<std::string, ListedCodes> listed = {
        {"C_Initialize",
         {Uses::Nothing,
          {CKR_ARGUMENTS_BAD, CKR_CANT_LOCK, CKR_CRYPTOKI_ALREADY_INITIALIZED,
           CKR_NEED_TO_CREATE_THREADS}}},
        {"C_Finalize", {Uses::Nothing, {CKR_ARGUMENTS_BAD, kNotInitialised}}},
        {"C_GetInfo", {Uses::Nothing, {CKR_ARGUMENTS_BAD, kNotInitialised}}},
        {"C_GetFunctionList", {Uses::Nothing, {CKR_ARGUMENTS_BAD}}},
        {"C_GetSlotList",
         {Uses::Nothing, {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, kNotInitialised}}},
        {"C_GetSlotInfo",
         {Uses::Nothing,
          {CKR_ARGUMENTS_BAD, kNotInitialised, CKR_DEVICE_ERROR, CKR_SLOT_ID_INVALID}}},
        {"C_GetTokenInfo",
         {Uses::Token,
          {CKR_ARGUMENTS_BAD, kNotInitialised, CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_RECOGNIZED}}},
        {"C_WaitForSlotEvent", {Uses::Nothing, {CKR_ARGUMENTS_BAD, kNotInitialised, CKR_NO_EVENT}}},
        {"C_GetMechanismList",
         {Uses::Token,
          {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, kNotInitialised, CKR_SLOT_ID_INVALID,
           CKR_TOKEN_NOT_RECOGNIZED}}},
        {"C_GetMechanismInfo",
         {Uses::Token,
          {CKR_ARGUMENTS_BAD, kNotInitialised, CKR_MECHANISM_INVALID, CKR_SLOT_ID_INVALID,
           CKR_TOKEN_NOT_RECOGNIZED}}},
        {"C_InitToken",
         {Uses::Token,
          {CKR_ARGUMENTS_BAD, kNotInitialised, kCanceled, CKR_PIN_INCORRECT, CKR_PIN_LOCKED,
           CKR_SESSION_EXISTS, CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_RECOGNIZED,
           CKR_TOKEN_WRITE_PROTECTED}}},
        {"C_InitPIN",
         {Uses::Session,
          {CKR_ARGUMENTS_BAD, kNotInitialised, kCanceled, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE,
           CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN}}},
        {"C_SetPIN",
         {Uses::Session,
          {CKR_ARGUMENTS_BAD, kNotInitialised, kCanceled, CKR_PIN_INCORRECT, CKR_PIN_INVALID,
           CKR_PIN_LEN_RANGE, CKR_PIN_LOCKED, CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED}}},
        {"C_OpenSession",
         {Uses::Token,
          {CKR_ARGUMENTS_BAD, kNotInitialised, CKR_SESSION_COUNT,
           CKR_SESSION_PARALLEL_NOT_SUPPORTED, CKR_SESSION_READ_WRITE_SO_EXISTS,
           CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_WRITE_PROTECTED}}},
        {"C_CloseSession", {Uses::Session, {kNotInitialised}}},
        {"C_CloseAllSessions", {Uses::Token, {kNotInitialised, CKR_SLOT_ID_INVALID}}},
        {"C_GetSessionInfo", {Uses::Session, {CKR_ARGUMENTS_BAD, kNotInitialised}}},
        {"C_Login",
         {Uses::Session,
          {CKR_ARGUMENTS_BAD, kNotInitialised, kCanceled, CKR_OPERATION_NOT_INITIALIZED,
           CKR_PIN_INCORRECT, CKR_PIN_LOCKED, CKR_SESSION_READ_ONLY_EXISTS,
           CKR_USER_ALREADY_LOGGED_IN, CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
           CKR_USER_PIN_NOT_INITIALIZED, CKR_USER_TOO_MANY_TYPES, CKR_USER_TYPE_INVALID}}},
        {"C_Logout", {Uses::Session, {kNotInitialised, CKR_USER_NOT_LOGGED_IN}}},
        {"C_CreateObject", {Uses::Session, kNewObject}},
        {"C_CopyObject",
         {Uses::Session, with(kNewObject, {CKR_OBJECT_HANDLE_INVALID, CKR_ACTION_PROHIBITED})}},
        {"C_DestroyObject",
         {Uses::Session,
          {kNotInitialised, CKR_OBJECT_HANDLE_INVALID, CKR_PIN_EXPIRED, CKR_SESSION_READ_ONLY,
           CKR_TOKEN_WRITE_PROTECTED, CKR_ACTION_PROHIBITED}}},
        {"C_GetObjectSize",
         {Uses::Session,
          {CKR_ARGUMENTS_BAD, kNotInitialised, CKR_INFORMATION_SENSITIVE,
           CKR_OBJECT_HANDLE_INVALID}}},
        {"C_GetAttributeValue",
         {Uses::Session,
          {CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID,
           CKR_BUFFER_TOO_SMALL, kNotInitialised, CKR_OBJECT_HANDLE_INVALID}}},
        {"C_SetAttributeValue",
         {Uses::Session, with(kNewObject, {CKR_OBJECT_HANDLE_INVALID, CKR_ACTION_PROHIBITED})}},
        {"C_FindObjectsInit",
         {Uses::Session,
          {CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID,
           kNotInitialised, CKR_OPERATION_ACTIVE, CKR_PIN_EXPIRED}}},
        {"C_FindObjects", {Uses::Session, kData}},
        {"C_FindObjectsFinal", {Uses::Session, {kNotInitialised, CKR_OPERATION_NOT_INITIALIZED}}},
        // v2.40 names no CKR_ARGUMENTS_BAD for C_EncryptInit (C_DecryptInit
        // has it); see kKeptAnswers.
        {"C_EncryptInit", {Uses::Session, kInit}},
        {"C_Encrypt", {Uses::Session, with(kData, {CKR_DATA_INVALID, CKR_DATA_LEN_RANGE})}},
        {"C_EncryptUpdate", {Uses::Session, with(kData, {CKR_DATA_LEN_RANGE})}},
        {"C_EncryptFinal", {Uses::Session, with(kData, {CKR_DATA_LEN_RANGE})}},
        {"C_DecryptInit", {Uses::Session, with(kInit, {CKR_ARGUMENTS_BAD})}},
        {"C_Decrypt",
         {Uses::Session, with(kData, {CKR_ENCRYPTED_DATA_INVALID, CKR_ENCRYPTED_DATA_LEN_RANGE,
                                      CKR_USER_NOT_LOGGED_IN})}},
        {"C_DecryptUpdate",
         {Uses::Session, with(kData, {CKR_ENCRYPTED_DATA_INVALID, CKR_ENCRYPTED_DATA_LEN_RANGE,
                                      CKR_USER_NOT_LOGGED_IN})}},
        {"C_DecryptFinal",
         {Uses::Session, with(kData, {CKR_ENCRYPTED_DATA_INVALID, CKR_ENCRYPTED_DATA_LEN_RANGE,
                                      CKR_USER_NOT_LOGGED_IN})}},
        {"C_DigestInit",
         {Uses::Session,
          {CKR_ARGUMENTS_BAD, kNotInitialised, kCanceled, CKR_MECHANISM_INVALID,
           CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE, CKR_PIN_EXPIRED,
           CKR_USER_NOT_LOGGED_IN}}},
        {"C_Digest", {Uses::Session, kData}},
        {"C_DigestUpdate", {Uses::Session, kData}},
        {"C_DigestKey",
         {Uses::Session,
          {kNotInitialised, kCanceled, CKR_KEY_HANDLE_INVALID, CKR_KEY_INDIGESTIBLE,
           CKR_KEY_SIZE_RANGE, CKR_OPERATION_NOT_INITIALIZED}}},
        {"C_DigestFinal", {Uses::Session, kData}},
        {"C_SignInit", {Uses::Session, with(kInit, {CKR_ARGUMENTS_BAD})}},
        {"C_Sign",
         {Uses::Session, with(kData, {CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_USER_NOT_LOGGED_IN,
                                      CKR_FUNCTION_REJECTED})}},
        {"C_SignUpdate",
         {Uses::Session, with(kData, {CKR_DATA_LEN_RANGE, CKR_USER_NOT_LOGGED_IN})}},
        {"C_SignFinal",
         {Uses::Session,
          with(kData, {CKR_DATA_LEN_RANGE, CKR_USER_NOT_LOGGED_IN, CKR_FUNCTION_REJECTED})}},
        {"C_VerifyInit", {Uses::Session, with(kInit, {CKR_ARGUMENTS_BAD})}},
        {"C_Verify",
         {Uses::Session, with(kData, {CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_SIGNATURE_INVALID,
                                      CKR_SIGNATURE_LEN_RANGE})}},
        {"C_VerifyUpdate", {Uses::Session, with(kData, {CKR_DATA_LEN_RANGE})}},
        {"C_VerifyFinal",
         {Uses::Session,
          with(kData, {CKR_DATA_LEN_RANGE, CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE})}},
        {"C_GenerateKey", {Uses::Session, kNewObject}},
        {"C_GenerateKeyPair", {Uses::Session, kNewObject}},
        {"C_WrapKey",
         {Uses::Session,
          {CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, kNotInitialised, kCanceled,
           CKR_KEY_HANDLE_INVALID, CKR_KEY_NOT_WRAPPABLE, CKR_KEY_SIZE_RANGE, CKR_KEY_UNEXTRACTABLE,
           CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE,
           CKR_PIN_EXPIRED, CKR_USER_NOT_LOGGED_IN, CKR_WRAPPING_KEY_HANDLE_INVALID,
           CKR_WRAPPING_KEY_SIZE_RANGE, CKR_WRAPPING_KEY_TYPE_INCONSISTENT}}},
        {"C_UnwrapKey",
         {Uses::Session,
          with(kNewObject, {CKR_BUFFER_TOO_SMALL, CKR_UNWRAPPING_KEY_HANDLE_INVALID,
                            CKR_UNWRAPPING_KEY_SIZE_RANGE, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT,
                            CKR_WRAPPED_KEY_INVALID, CKR_WRAPPED_KEY_LEN_RANGE})}},
        {"C_DeriveKey",
         {Uses::Session, with(kNewObject, {CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE,
                                           CKR_KEY_TYPE_INCONSISTENT})}},
        {"C_SeedRandom",
         {Uses::Session,
          {CKR_ARGUMENTS_BAD, kNotInitialised, kCanceled, CKR_OPERATION_ACTIVE,
           CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_NO_RNG, CKR_USER_NOT_LOGGED_IN,
           CKR_FUNCTION_NOT_SUPPORTED}}},
        {"C_GenerateRandom",
         {Uses::Session,
          {CKR_ARGUMENTS_BAD, kNotInitialised, kCanceled, CKR_OPERATION_ACTIVE, CKR_RANDOM_NO_RNG,
           CKR_USER_NOT_LOGGED_IN}}},
        {"C_GetFunctionStatus", {Uses::Session, {kNotInitialised, CKR_FUNCTION_NOT_PARALLEL}}},
        // The functions the module leaves out answer from their stub, as
        // v2.40 says of CKR_FUNCTION_NOT_SUPPORTED.
        {"C_GetOperationState", {Uses::Session, {CKR_FUNCTION_NOT_SUPPORTED}}},
        {"C_SetOperationState", {Uses::Session, {CKR_FUNCTION_NOT_SUPPORTED}}},
        {"C_SignRecoverInit", {Uses::Session, {CKR_FUNCTION_NOT_SUPPORTED}}},
        {"C_SignRecover", {Uses::Session, {CKR_FUNCTION_NOT_SUPPORTED}}},
        {"C_VerifyRecoverInit", {Uses::Session, {CKR_FUNCTION_NOT_SUPPORTED}}},
        {"C_VerifyRecover", {Uses::Session, {CKR_FUNCTION_NOT_SUPPORTED}}},
        {"C_DigestEncryptUpdate", {Uses::Session, {CKR_FUNCTION_NOT_SUPPORTED}}},
        {"C_DecryptDigestUpdate", {Uses::Session, {CKR_FUNCTION_NOT_SUPPORTED}}},
        {"C_SignEncryptUpdate", {Uses::Session, {CKR_FUNCTION_NOT_SUPPORTED}}},
        {"C_DecryptVerifyUpdate", {Uses::Session, {CKR_FUNCTION_NOT_SUPPORTED}}},
        {"C_CancelFunction", {Uses::Session, {kNotInitialised, CKR_FUNCTION_NOT_PARALLEL}}},
    };
    return listed;
}

// Answers the module keeps beyond v2.40's lists, each for a reason of its
// own: a null mechanism is a bad argument at every Init, as SoftHSM2 and
// v3.0 have it.
const std::map<std::string, std::set<CK_RV>> kKeptAnswers = {
    {"C_EncryptInit", {CKR_ARGUMENTS_BAD}},
};

// Tells whether a function may answer a code, by gathering the codes common to all functions, its
// own, those of its group and the answers kept on purpose. For C_Logout,
// CKR_SESSION_HANDLE_INVALID is not in its row but comes in through Uses::Session; for
// C_EncryptInit, CKR_ARGUMENTS_BAD comes in only through kKeptAnswers.
bool listedFor(const std::string& function, CK_RV rv) {
    const auto found = v240Codes().find(function);
    // A function without a row counts as a failure, so a misspelt name or a forgotten row shows up
    // in the test instead of passing unnoticed.
    if (found == v240Codes().end()) {
        return false;
    }
    std::set<CK_RV> allowed = {CKR_OK, CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_FUNCTION_FAILED};
    allowed.insert(found->second.codes.begin(), found->second.codes.end());
    // Written as "not Nothing" so that it covers Token and Session both: a call on a session
    // reaches the token too. The block after it then adds the session codes for Session alone.
    if (found->second.uses != Uses::Nothing) {
        allowed.insert(
            {CKR_DEVICE_MEMORY, CKR_DEVICE_ERROR, CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_REMOVED});
    }
    if (found->second.uses == Uses::Session) {
        allowed.insert({CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED});
    }
    if (const auto kept = kKeptAnswers.find(function); kept != kKeptAnswers.end()) {
        allowed.insert(kept->second.begin(), kept->second.end());
    }
    return allowed.count(rv) != 0;
}

// The cases count on an open session with the user logged in, which the base class provides:
// C_Login must answer CKR_USER_ALREADY_LOGGED_IN, and C_InitToken must be stopped by
// CKR_SESSION_EXISTS.
class ReturnCodes : public testing::SecretKeyTest {};

// Every entry point on the ways out the tests below take least, each with
// the code it answers, which must be one v2.40 lists for that function:
// handles that name nothing (never made, or destroyed), null pointers,
// calls out of order, parameters the mechanism cannot take.
TEST_F(ReturnCodes, EachFunctionAnswersOnlyWhatV240ListsForIt) {
    const CK_SESSION_HANDLE s = session_;
    const CK_SLOT_ID slot = tokenSlot();
    const CK_BBOOL yes = CK_TRUE;
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE dataTemplate[] = {attribute(CKA_CLASS, &dataClass, sizeof dataClass),
                                   attribute(CKA_VALUE, "abc", 3)};
    // A handle that did name an object of this session and no longer does, where the handle
    // further down is just a number. The rows use both, since a handle left over from a destroyed
    // object could go wrong where an unknown one does not.
    CK_OBJECT_HANDLE stale = 0;
    ASSERT_EQ(C_CreateObject(s, dataTemplate, 2, &stale), CKR_OK);
    ASSERT_EQ(C_DestroyObject(s, stale), CKR_OK);
    const CK_OBJECT_HANDLE never = 0x12345;
    // Built by a lambda called on the spot, so that the handle can be const. The check inside is
    // an EXPECT because an ASSERT returns without a value, which a function returning a handle
    // cannot do.
    const CK_OBJECT_HANDLE aes = [&] {
        const CK_ULONG length = 32;
        CK_ATTRIBUTE templ[] = {attribute(CKA_VALUE_LEN, &length, sizeof length),
                                attribute(CKA_ENCRYPT, &yes, 1), attribute(CKA_DECRYPT, &yes, 1)};
        CK_MECHANISM generate{CKM_AES_KEY_GEN, nullptr, 0};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(C_GenerateKey(s, &generate, templ, 3, &key), CKR_OK);
        return key;
    }();
    // A key that the wrapping mechanism can work with, so that the C_WrapKey row using it gets
    // past the wrapping key and fails on the key to be wrapped.
    const CK_OBJECT_HANDLE kek = passwordKey(CKK_GOST28147);

    CK_BYTE data[64] = {};
    CK_BYTE out[128];
    CK_ULONG length = sizeof out;
    CK_ULONG count = 0;
    CK_OBJECT_HANDLE handle = 0;
    CK_OBJECT_HANDLE second = 0;
    // Three bytes, where AES in CBC mode needs an initialisation vector of one 16-byte block.
    // Together with the mechanism that has no parameter at all, it covers both the missing and the
    // wrong-sized vector.
    CK_BYTE iv3[3] = {1, 2, 3};
    CK_MECHANISM cbcNoIv{CKM_AES_CBC, nullptr, 0};
    CK_MECHANISM cbcShortIv{CKM_AES_CBC, iv3, sizeof iv3};
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    CK_MECHANISM hmac{CKM_SHA256_HMAC, nullptr, 0};
    CK_MECHANISM gost{CKM_GOSTR3410_WITH_GOSTR3411_12_256, nullptr, 0};
    CK_MECHANISM wrap{CKM_GOST28147_KEY_WRAP, nullptr, 0};
    CK_MECHANISM aesGenerate{CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM pairGenerate{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM derive{CKM_GOSTR3410_12_DERIVE, nullptr, 0};
    CK_ATTRIBUTE label = attribute(CKA_LABEL, nullptr, 0);
    CK_SLOT_INFO slotInfo;
    CK_SESSION_INFO sessionInfo;
    CK_MECHANISM_INFO mechanismInfo;
    CK_SLOT_ID ids[1];
    // Opens a digest operation for the rows that need one, so that they fail on the argument under
    // test and not on a missing operation.
    const auto digesting = [&] { return C_DigestInit(s, &sha256); };
    // The rows run in this order on one session, and some depend on it. The C_Encrypt, C_Decrypt,
    // C_Sign and C_Verify rows expect CKR_OPERATION_NOT_INITIALIZED, which holds because the Init
    // rows before them all fail and open nothing. A row added here that succeeds in opening an
    // operation must also end it.
    const struct {
        const char* function;
        std::function<CK_RV()> call;
        CK_RV expected;
    } cases[] = {
        {"C_Initialize", [] { return C_Initialize(nullptr); }, CKR_CRYPTOKI_ALREADY_INITIALIZED},
        {"C_GetInfo", [] { return C_GetInfo(nullptr); }, CKR_ARGUMENTS_BAD},
        {"C_GetFunctionList", [] { return C_GetFunctionList(nullptr); }, CKR_ARGUMENTS_BAD},
        {"C_GetSlotList",
         [&] {
             // Set inside the call because other rows share the variable. The list pointer is not
             // null while the capacity is 0, so the one slot or more cannot fit and the answer is
             // CKR_BUFFER_TOO_SMALL; a null list would only have asked for the number.
             count = 0;
             return C_GetSlotList(CK_FALSE, ids, &count);
         },
         CKR_BUFFER_TOO_SMALL},
        {"C_GetSlotInfo", [&] { return C_GetSlotInfo(77, &slotInfo); }, CKR_SLOT_ID_INVALID},
        {"C_GetTokenInfo", [&] { return C_GetTokenInfo(0, nullptr); }, CKR_ARGUMENTS_BAD},
        {"C_WaitForSlotEvent", [] { return C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); },
         CKR_NO_EVENT},
        {"C_GetMechanismList", [&] { return C_GetMechanismList(77, nullptr, &count); },
         CKR_SLOT_ID_INVALID},
        {"C_GetMechanismInfo", [&] { return C_GetMechanismInfo(slot, 0xFFFF, &mechanismInfo); },
         CKR_MECHANISM_INVALID},
        {"C_InitToken", [&] { return C_InitToken(slot, pinBytes(testing::kSoPin), 8, nullptr); },
         CKR_SESSION_EXISTS},
        {"C_InitPIN", [&] { return C_InitPIN(s, pinBytes("1234"), 4); }, CKR_USER_NOT_LOGGED_IN},
        {"C_SetPIN", [&] { return C_SetPIN(s, nullptr, 0, pinBytes("1234"), 4); },
         CKR_ARGUMENTS_BAD},
        {"C_OpenSession", [&] { return C_OpenSession(slot, 0, nullptr, nullptr, &handle); },
         CKR_SESSION_PARALLEL_NOT_SUPPORTED},
        {"C_CloseSession", [] { return C_CloseSession(99); }, CKR_SESSION_HANDLE_INVALID},
        {"C_CloseAllSessions", [] { return C_CloseAllSessions(77); }, CKR_SLOT_ID_INVALID},
        {"C_GetSessionInfo", [&] { return C_GetSessionInfo(99, &sessionInfo); },
         CKR_SESSION_HANDLE_INVALID},
        {"C_Login", [&] { return C_Login(s, CKU_USER, pinBytes(testing::kUserPin), 8); },
         CKR_USER_ALREADY_LOGGED_IN},
        {"C_CreateObject", [&] { return C_CreateObject(s, dataTemplate, 2, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"C_CopyObject", [&] { return C_CopyObject(s, stale, nullptr, 0, &handle); },
         CKR_OBJECT_HANDLE_INVALID},
        {"C_DestroyObject", [&] { return C_DestroyObject(s, never); }, CKR_OBJECT_HANDLE_INVALID},
        {"C_GetObjectSize", [&] { return C_GetObjectSize(s, stale, &count); },
         CKR_OBJECT_HANDLE_INVALID},
        {"C_GetAttributeValue", [&] { return C_GetAttributeValue(s, stale, &label, 1); },
         CKR_OBJECT_HANDLE_INVALID},
        {"C_SetAttributeValue", [&] { return C_SetAttributeValue(s, never, &label, 1); },
         CKR_OBJECT_HANDLE_INVALID},
        {"C_FindObjects", [&] { return C_FindObjects(s, &handle, 1, &count); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_FindObjectsFinal", [&] { return C_FindObjectsFinal(s); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_FindObjectsInit", [&] { return C_FindObjectsInit(s, nullptr, 1); }, CKR_ARGUMENTS_BAD},
        {"C_EncryptInit", [&] { return C_EncryptInit(s, &cbcNoIv, aes); },
         CKR_MECHANISM_PARAM_INVALID},
        {"C_EncryptInit", [&] { return C_EncryptInit(s, &cbcShortIv, aes); },
         CKR_MECHANISM_PARAM_INVALID},
        {"C_EncryptInit", [&] { return C_EncryptInit(s, &ecb, stale); }, CKR_KEY_HANDLE_INVALID},
        {"C_EncryptInit", [&] { return C_EncryptInit(s, nullptr, aes); }, CKR_ARGUMENTS_BAD},
        {"C_Encrypt", [&] { return C_Encrypt(s, data, 16, out, &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_EncryptUpdate", [&] { return C_EncryptUpdate(s, data, 16, out, &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_EncryptFinal", [&] { return C_EncryptFinal(s, out, &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_DecryptInit", [&] { return C_DecryptInit(s, &cbcShortIv, aes); },
         CKR_MECHANISM_PARAM_INVALID},
        {"C_DecryptInit", [&] { return C_DecryptInit(s, &ecb, never); }, CKR_KEY_HANDLE_INVALID},
        {"C_Decrypt", [&] { return C_Decrypt(s, data, 16, out, &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_DecryptUpdate", [&] { return C_DecryptUpdate(s, data, 16, out, &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_DecryptFinal", [&] { return C_DecryptFinal(s, out, &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_DigestInit", [&] { return C_DigestInit(s, nullptr); }, CKR_ARGUMENTS_BAD},
        {"C_DigestUpdate",
         [&] {
             // Null data with a length of 100 claims bytes that are not there, and must be refused
             // before something tries to read them.
             digesting();
             return C_DigestUpdate(s, nullptr, 100);
         },
         CKR_ARGUMENTS_BAD},
        {"C_DigestKey",
         [&] {
             // The digest is open, so the destroyed key is what the call fails on. The C_Digest
             // row right after this one expects CKR_OPERATION_NOT_INITIALIZED, so it also checks
             // that the failed C_DigestKey ended the digest.
             digesting();
             return C_DigestKey(s, stale);
         },
         CKR_KEY_HANDLE_INVALID},
        {"C_Digest", [&] { return C_Digest(s, data, 16, out, &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_DigestFinal",
         [&] {
             digesting();
             return C_DigestFinal(s, out, nullptr);
         },
         CKR_ARGUMENTS_BAD},
        {"C_SignInit", [&] { return C_SignInit(s, &hmac, stale); }, CKR_KEY_HANDLE_INVALID},
        {"C_SignInit", [&] { return C_SignInit(s, &gost, never); }, CKR_KEY_HANDLE_INVALID},
        {"C_Sign", [&] { return C_Sign(s, data, 16, out, &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_SignUpdate", [&] { return C_SignUpdate(s, data, 16); }, CKR_OPERATION_NOT_INITIALIZED},
        {"C_SignFinal", [&] { return C_SignFinal(s, out, &length); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_VerifyInit", [&] { return C_VerifyInit(s, &gost, stale); }, CKR_KEY_HANDLE_INVALID},
        {"C_VerifyInit", [&] { return C_VerifyInit(s, &hmac, never); }, CKR_KEY_HANDLE_INVALID},
        {"C_Verify", [&] { return C_Verify(s, data, 16, out, 64); }, CKR_OPERATION_NOT_INITIALIZED},
        {"C_VerifyUpdate", [&] { return C_VerifyUpdate(s, data, 16); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_VerifyFinal", [&] { return C_VerifyFinal(s, out, 64); }, CKR_OPERATION_NOT_INITIALIZED},
        {"C_GenerateKey", [&] { return C_GenerateKey(s, &aesGenerate, nullptr, 0, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"C_GenerateKeyPair",
         [&] { return C_GenerateKeyPair(s, &ecb, &label, 1, &label, 1, &handle, &second); },
         CKR_MECHANISM_INVALID},
        {"C_GenerateKeyPair",
         [&] {
             // The public key template is null with a count of 0, and still the answer is
             // CKR_ARGUMENTS_BAD. The mechanism here is a valid one for key pairs, unlike in the
             // row before, so the call gets as far as its templates.
             return C_GenerateKeyPair(s, &pairGenerate, nullptr, 0, &label, 1, &handle, &second);
         },
         CKR_ARGUMENTS_BAD},
        {"C_WrapKey",
         [&] {
             // Both wrapping rows set the length again to the 128 bytes of out, since it is an in
             // and out argument that earlier rows were given too. A smaller value left there could
             // bring in CKR_BUFFER_TOO_SMALL in place of the code about the handle.
             length = sizeof out;
             return C_WrapKey(s, &wrap, stale, aes, out, &length);
         },
         CKR_WRAPPING_KEY_HANDLE_INVALID},
        {"C_WrapKey",
         [&] {
             length = sizeof out;
             // Here the wrapping key is good and the key to be wrapped is unknown, so the code
             // must be the one for the key. In the row before, the wrapping key is the stale one
             // and has a code of its own.
             return C_WrapKey(s, &wrap, kek, never, out, &length);
         },
         CKR_KEY_HANDLE_INVALID},
        {"C_UnwrapKey", [&] { return C_UnwrapKey(s, &wrap, stale, data, 44, &label, 1, &handle); },
         CKR_UNWRAPPING_KEY_HANDLE_INVALID},
        {"C_DeriveKey", [&] { return C_DeriveKey(s, &derive, stale, &label, 1, &handle); },
         CKR_KEY_HANDLE_INVALID},
        {"C_SeedRandom", [&] { return C_SeedRandom(s, data, 16); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"C_GenerateRandom", [&] { return C_GenerateRandom(s, nullptr, 16); }, CKR_ARGUMENTS_BAD},
        {"C_GetOperationState", [&] { return C_GetOperationState(s, out, &length); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_SetOperationState", [&] { return C_SetOperationState(s, out, 8, 0, 0); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_SignRecoverInit", [&] { return C_SignRecoverInit(s, &ecb, aes); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_SignRecover", [&] { return C_SignRecover(s, data, 16, out, &length); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_VerifyRecoverInit", [&] { return C_VerifyRecoverInit(s, &ecb, aes); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_VerifyRecover", [&] { return C_VerifyRecover(s, data, 16, out, &length); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_DigestEncryptUpdate", [&] { return C_DigestEncryptUpdate(s, data, 16, out, &length); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_DecryptDigestUpdate", [&] { return C_DecryptDigestUpdate(s, data, 16, out, &length); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_SignEncryptUpdate", [&] { return C_SignEncryptUpdate(s, data, 16, out, &length); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_DecryptVerifyUpdate", [&] { return C_DecryptVerifyUpdate(s, data, 16, out, &length); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_GetFunctionStatus", [&] { return C_GetFunctionStatus(s); }, CKR_FUNCTION_NOT_PARALLEL},
        {"C_CancelFunction", [&] { return C_CancelFunction(99); }, CKR_SESSION_HANDLE_INVALID},
        {"C_Logout", [&] { return C_Logout(99); }, CKR_SESSION_HANDLE_INVALID},
        {"C_Finalize", [&] { return C_Finalize(&count); }, CKR_ARGUMENTS_BAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // Called once and kept, because a second call could answer differently after the first has
        // changed the session. The answer is then held against two things: the exact code of the
        // row, and the list for the function, which would also show a row that itself expects a
        // code not listed.
        const CK_RV rv = c.call();
        EXPECT_EQ(rv, c.expected) << std::hex << rv;
        EXPECT_TRUE(listedFor(c.function, rv)) << std::hex << rv;
    }
}

// Its base class hands the test a module already initialised with a token in a slot, which is why
// the first round does not call C_Initialize.
class FinaliseUnderLoad : public ModuleTest {};

// C_Finalize while four threads are inside calls on the token's slot: each
// call in flight finishes or answers CKR_CRYPTOKI_NOT_INITIALIZED, nothing is
// used after C_Finalize freed it (the address sanitizer watches), C_Finalize
// returns, and every call after it answers CKR_CRYPTOKI_NOT_INITIALIZED.
TEST_F(FinaliseUnderLoad, CallsInFlightFinishOrAnswerNotInitialised) {
    // The answers open to a call that may have begun before C_Finalize ended. The main thread
    // holds one session and four threads want one each, so C_OpenSession can run out with
    // CKR_SESSION_COUNT; the handle then stays 0 and the calls after it answer
    // CKR_SESSION_HANDLE_INVALID. CKR_SESSION_EXISTS comes from C_InitToken.
    const std::vector<CK_RV> duringCalls = {CKR_OK,
                                            CKR_SESSION_EXISTS,
                                            CKR_SESSION_COUNT,
                                            CKR_SESSION_HANDLE_INVALID,
                                            CKR_OPERATION_NOT_INITIALIZED,
                                            CKR_CRYPTOKI_NOT_INITIALIZED};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // Each round ends with the module finalised, so the rounds after the first have to start
        // it again.
        if (round > 0) {
            ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        }
        // Asked for in each round, since C_Finalize clears the slot table and the next
        // C_Initialize builds it afresh.
        const CK_SLOT_ID slot = tokenSlot();
        // An open session keeps C_InitToken from wiping the card.
        open();
        // Raised only once C_Finalize has returned. From then on the threads accept nothing but
        // CKR_CRYPTOKI_NOT_INITIALIZED.
        std::atomic<bool> finalised{false};
        std::atomic<int> unexpected{0};
        // Which call, with which answer, and whether after C_Finalize.
        std::atomic<uint64_t> firstUnexpected{0};
        std::vector<std::thread> threads;
        // Threads through their first round of calls.
        std::atomic<int> underWay{0};
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                // The flag is false on a thread's first pass and true on the later ones, so a
                // thread adds itself to underWay once, after a whole pass.
                for (bool counted = false;; counted = true) {
                    // Read before the calls of the pass, not after them. A pass that began earlier
                    // may have been answered while the module still ran, and judging it by a flag
                    // raised in the meantime would report good answers as failures. Only a pass
                    // that begins after C_Finalize returned is held to the strict rule.
                    const bool after = finalised.load();
                    // Zero until C_OpenSession gives a handle. The later calls are made even when
                    // opening fails, and they then pass a known value and not an uninitialised
                    // one.
                    CK_SESSION_HANDLE session = 0;
                    CK_TOKEN_INFO info;
                    CK_MECHANISM streebog{CKM_GOSTR3411_12_256, nullptr, 0};
                    CK_BYTE data[64] = {};
                    CK_BYTE digest[32];
                    CK_ULONG length = sizeof digest;
                    // The elements of a braced list are evaluated from left to right, so the calls
                    // run in the order written and the later ones use the handle that the first
                    // one stored. No call is skipped when an earlier one fails, so each pass tries
                    // them all.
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
                        // The counter goes up only for an answer that is not allowed, and only the
                        // thread that finds it at 0 records the details, so later failures do not
                        // overwrite the first.
                        if (!allowed && unexpected++ == 0) {
                            // Packs the finding into one number that can be stored atomically: the
                            // answer in the low 32 bits, the index of the call above them, and bit
                            // 63 set if the pass began after C_Finalize. For example, answer 0x30
                            // from index 3, C_DigestInit, after the end is printed as
                            // 8000000300000030.
                            firstUnexpected = (i << 32) | rv | (after ? 1ul << 63 : 0);
                        }
                    }
                    if (!counted) {
                        ++underWay;
                    }
                    // A thread leaves only after a full pass made with the module finalised, so
                    // the strict rule is tried by each of the four threads in each round.
                    if (after) {
                        return;
                    }
                }
            });
        }
        // C_Finalize meets the calls on their way.
        EXPECT_TRUE(testsupport::eventually([&] { return underWay.load() == 4; },
                                            testsupport::kSafetyNet, std::chrono::milliseconds(1)));
        // Returns only when no counted call is left inside the module, while the threads go on
        // making new calls. The flag after it must not be raised earlier, or calls still in flight
        // would be judged by the strict rule.
        EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
        finalised = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(unexpected.load(), 0) << std::hex << firstUnexpected.load();
    }
}

// One thread initialises and finalises the module again and again while six
// others call C_GetSlotList, C_OpenSession, C_DigestInit, C_Digest and
// C_CloseSession. A call that finds the module stopped answers
// CKR_CRYPTOKI_NOT_INITIALIZED and does nothing, even when another
// C_Initialize completes meanwhile; running anyway, uncounted, it held the
// slot-table and session-list locks that the next C_Finalize freed, and the
// process hung. Each call answers CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED or
// what its own race allows: the token takes four sessions and the callers
// are six; a finalisation, or a slot refresh on a loaded machine that finds
// the token gone for a moment, closes the sessions, whose handles may then
// be given again to another thread. The safety net only catches a hang.
TEST_F(ModuleInitialisation, CallsWhileTheModuleStartsAndStopsAgainAndAgain) {
    // Declared before the threads and taken out of the reader at the end of the test, because the
    // fake PC/SC layer is a member of the fixture and outlives this local card.
    cards::KamvoCard card;
    pcsc_.addReader(testing::kTokenReader, &card);
    constexpr int kCycles = 300;
    constexpr int kCallers = 6;
    const std::set<CK_RV> listing = {CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED};
    // The slot comes from a listing made a moment earlier, and a finalisation in between clears
    // the slot table, so an unknown slot or an absent token is a fair answer here.
    const std::set<CK_RV> opening = {CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_COUNT,
                                     CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT};
    // A handle can change hands under a caller. Suppose a finalisation closes the session of one
    // thread and a second thread is then given the same handle: if the first still starts a digest
    // on it, the C_DigestInit of the second finds CKR_OPERATION_ACTIVE. If the first closes it,
    // the second gets CKR_SESSION_HANDLE_INVALID.
    const std::set<CK_RV> onASession = {CKR_OK,
                                        CKR_CRYPTOKI_NOT_INITIALIZED,
                                        CKR_SESSION_HANDLE_INVALID,
                                        CKR_SESSION_CLOSED,
                                        CKR_OPERATION_ACTIVE,
                                        CKR_OPERATION_NOT_INITIALIZED};
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<int> unexpected{0};
    // The first unexpected answer and the call that gave it.
    std::atomic<CK_RV> firstUnexpected{CKR_OK};
    std::atomic<const char*> firstUnexpectedCall{""};
    // Each cycle, and the end, is an event: the safety net is only crossed
    // when the module stops moving, however slow the machine.
    std::mutex progressMutex;
    std::condition_variable progressed;
    // This and the flag below it are plain variables, read and written only with progressMutex
    // held.
    int cyclesDone = 0;
    bool finished = false;
    // Changes both values under the lock before it notifies, so the waiting thread cannot miss a
    // step between testing its condition and going to sleep. The last report counts as well, so
    // the 300 cycles end with a count of 301.
    const auto report = [&](bool last) {
        const std::lock_guard lock(progressMutex);
        ++cyclesDone;
        finished = last;
        progressed.notify_all();
    };
    // The cycles run in a thread of their own so that the main thread is free to watch them. Were
    // the main thread to call C_Finalize itself, a hang there would leave nobody to report it.
    std::thread run([&] {
        std::vector<std::thread> callers;
        for (int t = 0; t < kCallers; ++t) {
            callers.emplace_back([&] {
                // Counts the call, records the first answer outside the allowed set, and returns
                // whether the call succeeded, so a caller can both judge an answer and decide how
                // to go on in one expression.
                const auto check = [&](const char* call, CK_RV rv, const std::set<CK_RV>& allowed) {
                    ++calls;
                    if (allowed.count(rv) == 0 && unexpected++ == 0) {
                        firstUnexpected = rv;
                        firstUnexpectedCall = call;
                    }
                    return rv == CKR_OK;
                };
                while (!stop.load()) {
                    CK_SLOT_ID slots[4];
                    // Set again on each pass, because C_GetSlotList replaces the capacity with the
                    // number of slots found.
                    CK_ULONG count = std::size(slots);
                    // With CKR_OK and a count of 0 there is no first slot, and slots[0] would be
                    // read without having been written. Starting over also looks at the stop flag
                    // again.
                    if (!check("C_GetSlotList", C_GetSlotList(CK_TRUE, slots, &count), listing) ||
                        count == 0) {
                        continue;
                    }
                    CK_SESSION_HANDLE session = 0;
                    if (!check(
                            "C_OpenSession",
                            C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                            opening)) {
                        continue;
                    }
                    CK_MECHANISM streebog{CKM_GOSTR3411_12_256, nullptr, 0};
                    CK_BYTE data[64] = {};
                    CK_BYTE digest[32];
                    CK_ULONG length = sizeof digest;
                    // C_Digest is tried only on an operation that was started, but the session is
                    // closed either way. A caller that kept its session after a failed
                    // C_DigestInit would use up one of the few the token takes, and the others
                    // would mostly see CKR_SESSION_COUNT.
                    if (check("C_DigestInit", C_DigestInit(session, &streebog), onASession)) {
                        check("C_Digest", C_Digest(session, data, sizeof data, digest, &length),
                              onASession);
                    }
                    check("C_CloseSession", C_CloseSession(session), onASession);
                }
            });
        }
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            // Must succeed in each cycle whatever the callers are doing, since only this thread
            // starts and stops the module. Another answer would mean that the C_Finalize before it
            // did not finish its work.
            EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
            EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
            report(false);
        }
        // The module is finalised by now, so the callers' remaining calls are turned away quickly
        // and each loop soon sees the flag. The end is reported only after the joins, so a caller
        // that hangs is noticed by the watching thread as well.
        stop = true;
        for (std::thread& caller : callers) {
            caller.join();
        }
        report(true);
    });
    {
        std::unique_lock lock(progressMutex);
        while (!finished) {
            // Taken under the lock, so the condition below is true as soon as one more cycle has
            // been reported. The time limit thus applies to a single step and starts afresh after
            // each, not to the 300 cycles together.
            const int seen = cyclesDone;
            // Gives the value of the condition when it returns, so false means that the whole time
            // went by without a cycle or the end being reported. The lock is let go during the
            // wait, which is what lets the report get through.
            if (!progressed.wait_for(lock, testsupport::kSafetyNet,
                                     [&] { return finished || cyclesDone != seen; })) {
                // The module hangs: nothing can end the threads but the process.
                ADD_FAILURE() << "no cycle ended after cycle " << seen;
                // Joining would wait for a thread that does not end, and leaving the function
                // would destroy a std::thread that can still be joined, which ends the process
                // without a word about the cycle. So the failure is recorded first and the process
                // ended here.
                std::abort();
            }
        }
    }
    // After this no thread of the test is left, so the reader can be removed and the recorded
    // answer read.
    run.join();
    pcsc_.removeReader(testing::kTokenReader);
    EXPECT_EQ(unexpected.load(), 0)
        << firstUnexpectedCall.load() << " answered " << std::hex << firstUnexpected.load();
    // Guards against a test that passes because the callers hardly ran: with 300 cycles, they must
    // have made more than 300 calls between them.
    EXPECT_GT(calls.load(), kCycles);
}

}  // namespace

}  // namespace module_frame_test
}  // namespace kamvo
