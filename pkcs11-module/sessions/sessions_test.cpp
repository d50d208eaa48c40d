/*
 * Replaces the program's nothrow operator new with a version that can be told to fail, then drives
 * the module's C_ functions through sessions, logins, PIN changes and threads. The tests share the
 * ModuleTest fixture, whose card_ and pcsc_ members let them set PIN tries, read the commands the
 * card received and count open card connections. Results are checked from several sides: the
 * return code, the session state, the token's counts and what reached the card. The failing
 * allocations are armed per thread and for one scope only, so just the call under test meets them.
 */
#include "pkcs11-module/sessions/sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11-module/testing/module_fixture_test_support.h"

namespace {

// The module's allocations that may fail (the nothrow ones) fail on the
// thread that asks for it: the allocation after the given number of others.
thread_local long nothrowAllocationsBeforeFailure = -1;

// The test comes before the decrement, so a counter of 2 answers false (2 to 1), false (1 to 0)
// and then true (0 to -1). After that the counter is negative, which means off, so one arming
// gives a single failure.
bool failThisNothrowAllocation() {
    if (nothrowAllocationsBeforeFailure < 0) {
        return false;
    }
    return nothrowAllocationsBeforeFailure-- == 0;
}

// Arms the counter for one scope, on the thread that creates the object. The destructor switches
// it off even when the failing allocation was never reached, so later code on the thread is not
// hit by a leftover count. Scopes do not nest: the end of an inner one disarms the outer one too.
class FailingNothrowAllocation {
public:
    explicit FailingNothrowAllocation(long allocationsBefore) {
        nothrowAllocationsBeforeFailure = allocationsBefore;
    }
    ~FailingNothrowAllocation() { nothrowAllocationsBeforeFailure = -1; }
    // Copying is ruled out because the destructor of a copy would disarm the counter while the
    // original is still in scope.
    FailingNothrowAllocation(const FailingNothrowAllocation&) = delete;
    FailingNothrowAllocation& operator=(const FailingNothrowAllocation&) = delete;
};

}  // namespace

// Otherwise as the standard library's: the memory comes from the ordinary
// operator new, so the ordinary operator delete frees it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (failThisNothrowAllocation()) {
        return nullptr;
    }
    // The ordinary operator new throws when memory is short, and an exception leaving this
    // noexcept function would end the program, so it is turned into the null result that nothrow
    // callers test for.
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Array allocations draw on the same counter as single objects, so one number covers both kinds in
// the order they happen. The memory comes from the array form of operator new to match the array
// form of delete.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (failThisNothrowAllocation()) {
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace kamvo {
namespace {

using testing::kSoPin;
using testing::kUserPin;
using testing::ModuleTest;
using testing::pinBytes;
using testing::pinLength;

// CKF_SERIAL_SESSION is in both sets because an opening without it is refused, as
// HandlesCountsAndOpeningRules checks. A session is read-only by the absence of CKF_RW_SESSION.
constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE type, const char* pin) {
    return C_Login(session, type, pinBytes(pin), pinLength(pin));
}

// A failed query is recorded by the EXPECT but does not stop the test. The structure starts zeroed
// so that the returned state is not an indeterminate value in that case.
CK_STATE stateOf(CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    return info.state;
}

class Sessions : public ModuleTest {};

// The expected handles pin down one numbering rule: a new handle is one above the highest open
// one. With 2 and 3 open, closing 3 gives 3 again, which a running counter would not. Closing 2
// while 3 is open then gives 4, which a search for the lowest free number would not.
TEST_F(Sessions, HandlesCountsAndOpeningRules) {
    const CK_SLOT_ID slot = tokenSlot();
    CK_SESSION_HANDLE a = open();
    CK_SESSION_HANDLE b = open(kReadOnly);
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(b, 3u);
    ASSERT_EQ(C_CloseSession(b), CKR_OK);
    const CK_SESSION_HANDLE c = open();
    EXPECT_EQ(c, 3u);
    ASSERT_EQ(C_CloseSession(a), CKR_OK);
    const CK_SESSION_HANDLE d = open();
    EXPECT_EQ(d, 4u);
    // These two join c and d, which makes four open sessions, the token's limit, so the next
    // opening is refused. All four came from open() without flags, and the read-write count of 4
    // below shows that this default is read-write.
    open();
    open();
    CK_SESSION_HANDLE fifth = 0;
    EXPECT_EQ(C_OpenSession(slot, kReadWrite, nullptr, nullptr, &fifth), CKR_SESSION_COUNT);
    CK_TOKEN_INFO info = tokenInfo();
    EXPECT_EQ(info.ulSessionCount, 4u);
    EXPECT_EQ(info.ulRwSessionCount, 4u);
    // The token is still full here, so this and the next two calls also show that bad flags, a
    // null handle pointer and an unknown slot are reported ahead of the session limit.
    EXPECT_EQ(C_OpenSession(slot, CKF_RW_SESSION, nullptr, nullptr, &fifth),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(C_OpenSession(slot, kReadWrite, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_OpenSession(42, kReadWrite, nullptr, nullptr, &fifth), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetFunctionStatus(c), CKR_FUNCTION_NOT_PARALLEL);
    ASSERT_EQ(C_CloseAllSessions(slot), CKR_OK);
    EXPECT_EQ(tokenInfo().ulSessionCount, 0u);
    EXPECT_EQ(pcsc_.openConnections(), 0u);
    EXPECT_EQ(C_CloseSession(c), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Sessions, LoginRules) {
    const struct {
        const char* name;
        std::vector<CK_FLAGS> sessions;  // the last one logs in
        std::vector<std::pair<CK_USER_TYPE, const char*>> before;
        CK_USER_TYPE type;
        CK_RV expected;
    } cases[] = {
        {"user twice", {kReadWrite}, {{CKU_USER, kUserPin}}, CKU_USER, CKR_USER_ALREADY_LOGGED_IN},
        {"SO after user",
         {kReadWrite},
         {{CKU_USER, kUserPin}},
         CKU_SO,
         CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {"context-specific type", {kReadWrite}, {}, CKU_CONTEXT_SPECIFIC, CKR_USER_TYPE_INVALID},
        {"SO with a read-only session",
         {kReadOnly, kReadWrite},
         {},
         CKU_SO,
         CKR_SESSION_READ_ONLY_EXISTS},
        {"wrong user PIN", {kReadWrite}, {}, CKU_USER, CKR_PIN_INCORRECT},
        {"SO", {kReadOnly}, {}, CKU_USER, CKR_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CK_SESSION_HANDLE> handles;
        // The order of the flags matters: the login goes through the last handle, and in the case
        // of the security officer with a read-only session it is the earlier handle that blocks
        // it.
        for (const CK_FLAGS flags : c.sessions) {
            handles.push_back(open(flags));
        }
        for (const auto& [type, pin] : c.before) {
            ASSERT_EQ(login(handles.back(), type, pin), CKR_OK);
        }
        // The wrong PIN is used only where CKR_PIN_INCORRECT is expected. The other refusals get
        // the right PIN, so they can come only from the login state, the user type or the open
        // sessions.
        const char* pin = c.expected == CKR_PIN_INCORRECT ? "000000"
                          : c.type == CKU_SO              ? kSoPin
                                                          : kUserPin;
        EXPECT_EQ(login(handles.back(), c.type, pin), c.expected);
        // Closing all sessions also ends the login, so the next case starts from a public token
        // with no sessions.
        ASSERT_EQ(C_CloseAllSessions(tokenSlot()), CKR_OK);
    }
    // No session is open any more, so even the first handle number is invalid, and that is
    // reported although the PIN pointer is null as well.
    EXPECT_EQ(C_Login(2, CKU_USER, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
}

// A login belongs to the token and not to the session that made it. A session opened later starts
// in the security officer's state, and a logout through either session returns both to public. No
// read-only session may be opened while the security officer is logged in.
TEST_F(Sessions, SecurityOfficerSessionsAreReadWrite) {
    const CK_SESSION_HANDLE rw = open();
    ASSERT_EQ(login(rw, CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(stateOf(rw), CKS_RW_SO_FUNCTIONS);
    CK_SESSION_HANDLE ro = 0;
    EXPECT_EQ(C_OpenSession(tokenSlot(), kReadOnly, nullptr, nullptr, &ro),
              CKR_SESSION_READ_WRITE_SO_EXISTS);
    const CK_SESSION_HANDLE second = open();
    EXPECT_EQ(stateOf(second), CKS_RW_SO_FUNCTIONS);
    ASSERT_EQ(C_Logout(second), CKR_OK);
    EXPECT_EQ(stateOf(rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Sessions, AWrongPinCountsDownOnTheCard) {
    // The starting count makes the result exact: one wrong PIN takes 3 tries to 2, which the token
    // flags carry in bits 12 to 15, and 2 is low enough to set the count-low flag.
    card_.setTries(0x05, 3);
    const CK_SESSION_HANDLE session = open(kReadOnly);
    EXPECT_EQ(login(session, CKU_USER, "0000"), CKR_PIN_INCORRECT);
    const CK_TOKEN_INFO info = tokenInfo();
    EXPECT_EQ((info.flags >> 12) & 0xF, 2u);
    EXPECT_NE(info.flags & CKF_USER_PIN_COUNT_LOW, 0u);
    EXPECT_EQ(stateOf(session), CKS_RO_PUBLIC_SESSION);
    // The right PIN must still work with two tries left, so one wrong PIN has not locked anything.
    ASSERT_EQ(login(session, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(stateOf(session), CKS_RO_USER_FUNCTIONS);
}

TEST_F(Sessions, TheLastLoggedInSessionLogsTheCardOut) {
    const CK_SESSION_HANDLE first = open();
    const CK_SESSION_HANDLE second = open(kReadOnly);
    ASSERT_EQ(login(first, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(stateOf(second), CKS_RO_USER_FUNCTIONS);
    // The transcript is emptied after the login, so what it holds below comes from the closings
    // alone.
    card_.clearTranscript();
    ASSERT_EQ(C_CloseSession(first), CKR_OK);
    // Closing the first session must send nothing, because the second one still relies on the
    // card's verified PIN.
    EXPECT_TRUE(card_.transcriptHex().empty());
    EXPECT_TRUE(card_.verified(0x05));
    ASSERT_EQ(C_CloseSession(second), CKR_OK);
    // The last closing sends exactly one command, after which the card no longer counts the PIN as
    // verified and the connection is gone.
    EXPECT_EQ(card_.transcriptHex(), std::vector<std::string>{"80520000"});
    EXPECT_FALSE(card_.verified(0x05));
    EXPECT_EQ(pcsc_.openConnections(), 0u);
    const CK_SESSION_HANDLE again = open();
    EXPECT_EQ(stateOf(again), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(pcsc_.openConnections(), 1u);
}

TEST_F(Sessions, PinManagement) {
    const CK_SESSION_HANDLE ro = open(kReadOnly);
    // The old PIN given here is the right one, so the refusal can come only from the session being
    // read-only.
    EXPECT_EQ(C_SetPIN(ro, pinBytes(kUserPin), 8, pinBytes("2222"), 4), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(C_InitPIN(ro, pinBytes("2222"), 4), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(C_CloseSession(ro), CKR_OK);

    const CK_SESSION_HANDLE session = open();
    EXPECT_EQ(C_SetPIN(session, nullptr, 0, pinBytes("2222"), 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SetPIN(session, pinBytes("0000"), 4, pinBytes("2222"), 4), CKR_PIN_INCORRECT);
    // No login is needed for this change: the old PIN is the proof, and in a public session it is
    // the user PIN that changes.
    ASSERT_EQ(C_SetPIN(session, pinBytes(kUserPin), 8, pinBytes("2222"), 4), CKR_OK);
    EXPECT_EQ(login(session, CKU_USER, "2222"), CKR_OK);
    // A user login is not enough to initialise the PIN; the same call succeeds below once the
    // security officer is logged in.
    EXPECT_EQ(C_InitPIN(session, pinBytes("3333"), 4), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(C_Logout(session), CKR_OK);

    // A change made with the user's old PIN leaves the to-be-changed flag clear, while the PIN set
    // by the security officer below raises it.
    EXPECT_EQ(tokenInfo().flags & CKF_USER_PIN_TO_BE_CHANGED, 0u);
    ASSERT_EQ(login(session, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(C_InitPIN(session, pinBytes("3333"), 4), CKR_OK);
    EXPECT_NE(tokenInfo().flags & CKF_USER_PIN_TO_BE_CHANGED, 0u);
    // With the security officer logged in, C_SetPIN changes that officer's PIN and not the user's.
    // The last logins check both: 3333 still works for the user and 4444 for the officer.
    ASSERT_EQ(C_SetPIN(session, pinBytes(kSoPin), 8, pinBytes("4444"), 4), CKR_OK);
    ASSERT_EQ(C_Logout(session), CKR_OK);
    EXPECT_EQ(login(session, CKU_USER, "3333"), CKR_OK);
    ASSERT_EQ(C_Logout(session), CKR_OK);
    EXPECT_EQ(login(session, CKU_SO, "4444"), CKR_OK);
}

// The token has no protected authentication path (no PIN pad), so a missing
// old PIN is a bad argument in every login state and changes no PIN: the
// old ones still log in afterwards.
TEST_F(Sessions, SetPinWithoutTheOldPinChangesNothing) {
    EXPECT_EQ(tokenInfo().flags & CKF_PROTECTED_AUTHENTICATION_PATH, 0u);
    const CK_SESSION_HANDLE session = open();
    const struct {
        const char* state;
        bool logIn;
        CK_USER_TYPE type;
        const char* pin;
    } states[] = {
        {"public", false, CKU_USER, kUserPin},
        {"user", true, CKU_USER, kUserPin},
        {"security officer", true, CKU_SO, kSoPin},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(s.state);
        if (s.logIn) {
            ASSERT_EQ(login(session, s.type, s.pin), CKR_OK);
        }
        EXPECT_EQ(C_SetPIN(session, nullptr, 0, pinBytes("2222"), 4), CKR_ARGUMENTS_BAD);
        // A null pointer with a length, and below it a real pointer with length zero, each count
        // as a missing PIN.
        EXPECT_EQ(C_SetPIN(session, nullptr, 8, pinBytes("2222"), 4), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(C_SetPIN(session, pinBytes(s.pin), 0, pinBytes("2222"), 4), CKR_ARGUMENTS_BAD);
        if (s.logIn) {
            ASSERT_EQ(C_Logout(session), CKR_OK);
        }
    }
    // Had any of the calls above set 2222, one of these logins would fail.
    for (const auto& s : states) {
        SCOPED_TRACE(s.state);
        EXPECT_EQ(login(session, s.type, s.pin), CKR_OK);
        EXPECT_EQ(C_Logout(session), CKR_OK);
    }
}

// Eight threads compete for a token that holds four sessions, so refusals for the count are part
// of normal running. The login is shared by all sessions, so a thread may also find the user
// already logged in through another one.
TEST_F(Sessions, EightThreadsOpenLogInReadAndClose) {
    const CK_SLOT_ID slot = tokenSlot();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Another thread's C_CloseAllSessions may close this thread's
            // session at any point: its handle is then invalid.
            const auto expected = [&](CK_RV rv) {
                if (rv != CKR_OK && rv != CKR_SESSION_HANDLE_INVALID &&
                    rv != CKR_USER_ALREADY_LOGGED_IN) {
                    ++failures;
                }
            };
            for (int round = 0; round < 20; ++round) {
                CK_SESSION_HANDLE session = 0;
                const CK_RV opened = C_OpenSession(slot, kReadOnly, nullptr, nullptr, &session);
                if (opened == CKR_SESSION_COUNT) {
                    continue;
                }
                expected(opened);
                expected(login(session, CKU_USER, kUserPin));
                CK_TOKEN_INFO info;
                CK_SESSION_INFO sessionInfo;
                expected(C_GetTokenInfo(slot, &info));
                expected(C_GetSessionInfo(session, &sessionInfo));
                expected(C_CloseSession(session));
                // Rounds 0, 7 and 14 close every thread's sessions, so that handles go invalid in
                // the middle of other threads' calls.
                if (round % 7 == 0) {
                    expected(C_CloseAllSessions(slot));
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(tokenInfo().ulSessionCount, 0u);
}

// An opening that fails part way, wherever it fails, leaves nothing
// behind: no session, no count on the token, no card connection. Every
// allocation of the opening fails in turn, the session's parameter-set
// objects among them.
TEST_F(Sessions, AnOpeningThatFailsLeavesNoSession) {
    const CK_SLOT_ID slot = tokenSlot();
    long failures = 0;
    // Each turn lets one more allocation through before the failure. If an opening made 45 such
    // allocations, the turns 0 to 44 would fail and turn 45 would succeed, because the armed
    // failure is never reached.
    for (long before = 0; before < 1000; ++before) {
        CK_SESSION_HANDLE session = 0;
        CK_RV rv = CKR_OK;
        {
            // The inner scope ends the arming before the checks, whose own calls may allocate as
            // well.
            const FailingNothrowAllocation failing(before);
            rv = C_OpenSession(slot, kReadWrite, nullptr, nullptr, &session);
        }
        if (rv == CKR_OK) {
            EXPECT_EQ(session, 2u);  // no earlier attempt holds a handle
            break;
        }
        ++failures;
        SCOPED_TRACE(before);
        EXPECT_EQ(rv, CKR_HOST_MEMORY);
        CK_SESSION_INFO info{};
        // 2 is the handle a first session gets, so a leftover session would answer to it.
        EXPECT_EQ(C_GetSessionInfo(2, &info), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(tokenInfo().ulSessionCount, 0u);
        EXPECT_EQ(pcsc_.openConnections(), 0u);
    }
    // The session record, its tables, and two allocations per parameter set.
    EXPECT_GT(failures, 40);
}

}  // namespace
}  // namespace kamvo
