/*
 * Exercises the slot table from outside: apart from the token pattern, which is called directly,
 * the checks go through the C_* entry points, with simulated readers and cards behind them. The
 * tests change a reader or card and then list the slots, since a listing refreshes the table and
 * makes the change visible. The fixture's own reader is slot 1 and added readers count up from 2.
 * The threading test uses the two waiting helpers to learn that listers are blocked inside the
 * module before it lets the held card command go.
 */
#include "pkcs11-module/sessions/slots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "pkcs11-module/testing/module_fixture_test_support.h"
#include "tests/cards/simulated_card.h"
#include "tests/support/test_support.h"

namespace kamvo {
namespace slots_test {

namespace {

using testing::kTokenReader;
using testing::ModuleTest;

// count goes in as the capacity of the array and comes back as the number of ids. EXPECT is used
// because ASSERT needs a function that returns void.
std::vector<CK_SLOT_ID> slotList(CK_BBOOL tokenPresent) {
    CK_SLOT_ID ids[16];
    CK_ULONG count = 16;
    EXPECT_EQ(C_GetSlotList(tokenPresent, ids, &count), CKR_OK);
    return std::vector<CK_SLOT_ID>(ids, ids + count);
}

// Whether the thread of the calling process with that id (0 until it has
// said) sleeps or waits now: state S or D in /proc/self/task/<id>/stat,
// the character after the command name in parentheses.
bool threadSleeps(pid_t id) {
    if (id == 0) {
        return false;
    }
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The command name may itself contain a closing parenthesis, so the last one counts. In "12
    // (a) b) S" it is at index 8 and the state at index 10.
    const size_t close = line.rfind(')');
    // A stat file that cannot be read gives an empty line and no parenthesis, so a thread already
    // gone counts as not sleeping.
    return close != std::string::npos && close + 2 < line.size() &&
           (line[close + 2] == 'S' || line[close + 2] == 'D');
}

// Waits until the thread sleeps or some lister came back.
bool sleepsOrEnds(const std::atomic<pid_t>& id, const std::atomic<int>& listed) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kSafetyNet;
    while (std::chrono::steady_clock::now() < deadline) {
        // A lister that came back also ends the wait, so a wrong early return is reported at once
        // by the caller's check of the counter, not after the full time limit.
        if (listed.load() > 0 || threadSleeps(id.load())) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

// Text fields in PKCS#11 structures are padded with blanks and have no terminating null, so the
// width must be given.
std::string text(const unsigned char* field, size_t size) {
    return std::string(reinterpret_cast<const char*>(field), size);
}

// The first two cases differ in the 18th byte alone and both match. The next two are 19 and 17
// bytes long, and the last has 40 for 41 in the 16th byte.
TEST(TokenPattern, MatchesEighteenBytesWithTheLastIgnored) {
    const struct {
        std::string atr;
        bool matches;
    } cases[] = {
        {"3B9E96008031C0654D5300000072F7418107", true},
        {"3B9E96008031C0654D5300000072F7418199", true},
        {"3B9E96008031C0654D5300000072F741810700", false},
        {"3B9E96008031C0654D5300000072F74181", false},
        {"3B9E96008031C0654D5300000072F7408107", false},
    };
    for (const auto& c : cases) {
        const Bytes atr = utils::fromHex(c.atr);
        EXPECT_EQ(matchesTokenPattern(atr.data(), static_cast<uint32_t>(atr.size())), c.matches)
            << c.atr;
    }
}

class Slots : public ModuleTest {
protected:
    // A card that does not make its reader's slot a token slot: the slot is listed, but without
    // CKF_TOKEN_PRESENT.
    cards::SimulatedCard foreign_;
};

TEST_F(Slots, ReadersBecomeSlotsWithTheSoftwareSlotLast) {
    pcsc_.addReader("Other Reader 00 00", &foreign_);
    EXPECT_EQ(slotList(CK_FALSE), (std::vector<CK_SLOT_ID>{1, 2, 0}));
    // Asking for slots with a token drops slot 2, whose card is foreign, as well as slot 0.
    EXPECT_EQ(slotList(CK_TRUE), (std::vector<CK_SLOT_ID>{1}));
    CK_SLOT_ID one[1];
    CK_ULONG count = 1;
    // With room for one id the call fails, yet it sets count to the 3 needed and still writes the
    // first id.
    EXPECT_EQ(C_GetSlotList(CK_FALSE, one, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(one[0], 1u);
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);

    CK_SLOT_INFO info;
    ASSERT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
    // The reader name has 18 characters, so 46 blanks fill the field of 64.
    EXPECT_EQ(text(info.slotDescription, 64), kTokenReader + std::string(64 - 18, ' '));
    EXPECT_EQ(text(info.manufacturerID, 12), "Fake Readers");
    EXPECT_EQ(info.flags, CKF_HW_SLOT | CKF_TOKEN_PRESENT);
    EXPECT_EQ(info.firmwareVersion.major, 2);
    EXPECT_EQ(info.firmwareVersion.minor, 3);
    ASSERT_EQ(C_GetSlotInfo(2, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_HW_SLOT);
    ASSERT_EQ(C_GetSlotInfo(0, &info), CKR_OK);
    EXPECT_EQ(text(info.slotDescription, 64),
              "pkcs11-kamvo: public software-token slot" + std::string(24, ' '));
    EXPECT_EQ(info.flags, 0u);
    // An unknown id and a known slot without a token give different errors, as the next checks
    // show.
    EXPECT_EQ(C_GetSlotInfo(9, &info), CKR_SLOT_ID_INVALID);
    CK_TOKEN_INFO token;
    EXPECT_EQ(C_GetTokenInfo(2, &token), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(C_GetTokenInfo(0, &token), CKR_TOKEN_NOT_PRESENT);

    // Sessions without a token last until the next refresh.
    CK_SESSION_HANDLE software = 0;
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &software), CKR_OK);
    CK_SESSION_INFO session;
    EXPECT_EQ(C_GetSessionInfo(software, &session), CKR_OK);
    EXPECT_EQ(session.state, CKS_RO_PUBLIC_SESSION);
    // Called for its refresh alone, which closes the session on the slot without a token.
    slotList(CK_FALSE);
    EXPECT_EQ(C_GetSessionInfo(software, &session), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Slots, SlotIdsFollowReaderNames) {
    pcsc_.addReader("Other Reader 00 00", &foreign_);
    ASSERT_EQ(slotList(CK_FALSE), (std::vector<CK_SLOT_ID>{1, 2, 0}));
    // A card change keeps the id; a reader seen gone comes back as new.
    pcsc_.insert("Other Reader 00 00", &card_);
    EXPECT_EQ(slotList(CK_TRUE), (std::vector<CK_SLOT_ID>{1, 2}));
    pcsc_.removeReader("Other Reader 00 00");
    // This listing must come between removal and return: it is the refresh that sees the reader
    // gone. The reader then gets id 3, as 2 is not given out again.
    EXPECT_EQ(slotList(CK_FALSE), (std::vector<CK_SLOT_ID>{1, 0}));
    pcsc_.addReader("Other Reader 00 00", &foreign_);
    EXPECT_EQ(slotList(CK_FALSE), (std::vector<CK_SLOT_ID>{1, 3, 0}));
}

TEST_F(Slots, TokenInformationFromTheCard) {
    // The tests treat 0x05 as the user PIN and 0x07 as the SO PIN. Two tries left set the
    // low-count flag but not the final-try flag.
    card_.setTries(0x05, 2);
    card_.setPinChangedFlag(0);
    const CK_TOKEN_INFO info = tokenInfo();
    EXPECT_EQ(text(info.label, 32), "Kamvo token" + std::string(21, ' '));
    EXPECT_EQ(text(info.manufacturerID, 32), "Brastelon" + std::string(23, ' '));
    EXPECT_EQ(text(info.model, 16), "MS_KEY K        ");
    EXPECT_EQ(text(info.serialNumber, 16), "KMV000000042    ");
    EXPECT_EQ(info.hardwareVersion.major, 8);
    EXPECT_EQ(info.firmwareVersion.major, 2);
    EXPECT_EQ(info.firmwareVersion.minor, 0);
    EXPECT_EQ(info.ulMaxSessionCount, 4u);
    EXPECT_EQ(info.ulMaxPinLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(info.ulMinPinLen, 1u);
    EXPECT_EQ(info.ulTotalPrivateMemory, 0x8000u);
    EXPECT_EQ(info.ulFreePrivateMemory, 0x6000u);
    EXPECT_EQ(text(info.utcTime, 16), "0000000000000000");
    // The remaining tries are packed into the flags, the user's from bit 12 and the SO's from bit
    // 28: 2 gives 0x2000 and 10 gives 0xA0000000.
    const CK_FLAGS expected = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                              CKF_TOKEN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED |
                              CKF_USER_PIN_COUNT_LOW | (2UL << 12) | (10UL << 28);
    EXPECT_EQ(info.flags, expected);

    card_.setTries(0x05, 1);
    card_.setTries(0x07, 1);
    card_.setPinChangedFlag(1);
    const CK_FLAGS lastTries = tokenInfo().flags;
    // The mask drops the low 12 bits, which hold the general token flags, and leaves the PIN
    // states and both counters. It also shows that CKF_USER_PIN_TO_BE_CHANGED has gone.
    EXPECT_EQ(lastTries & 0xFFFFF000UL, CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW |
                                            CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_COUNT_LOW |
                                            (1UL << 12) | (1UL << 28));
    // A blocked PIN (69 83) ends the counter read: both show 0 tries.
    card_.setTries(0x05, 0);
    const CK_FLAGS blocked = tokenInfo().flags;
    // The SO PIN shows as locked although its own counter was last set to 1.
    EXPECT_EQ(blocked & 0xFFFFF000UL, CKF_USER_PIN_LOCKED | CKF_USER_PIN_COUNT_LOW |
                                          CKF_SO_PIN_LOCKED | CKF_SO_PIN_COUNT_LOW);
}

TEST_F(Slots, WaitForSlotEventSeesInsertionAndRemoval) {
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_NO_EVENT);
    pcsc_.addReader("Other Reader 00 00", nullptr);
    // The listing takes in the new reader as slot 2, so the waits below see the card changes and
    // not the reader's arrival.
    ASSERT_EQ(slotList(CK_FALSE), (std::vector<CK_SLOT_ID>{1, 2, 0}));
    // The first round inserts a card, the second takes it out by inserting null.
    for (cards::VirtualCard* card :
         {static_cast<cards::VirtualCard*>(&card_), static_cast<cards::VirtualCard*>(nullptr)}) {
        std::thread change([&] {
            // The delay gives the wait below time to start blocking before the card changes.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            pcsc_.insert("Other Reader 00 00", card);
        });
        CK_SLOT_ID slot = 99;
        EXPECT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
        change.join();
        EXPECT_EQ(slot, 2u);
        CK_SLOT_INFO info;
        ASSERT_EQ(C_GetSlotInfo(2, &info), CKR_OK);
        EXPECT_EQ((info.flags & CKF_TOKEN_PRESENT) != 0, card != nullptr);
    }
}

// Listing the slots while others work: three threads listing at once, three
// digesting on and on in sessions of a second token, one inside a card
// command on the first token that the test holds. The lists wait for that
// call, which was under way when they asked, and for nothing else: the
// digests that keep coming cannot hold them off. The listers share one
// refresh, and no refresh reads the readers while the call is inside.
TEST_F(Slots, ListingsWaitForTheCallsUnderWayAlone) {
    cards::KamvoCard second;
    pcsc_.addReader("Kamvo Reader 01 00", &second);
    ASSERT_EQ(slotList(CK_TRUE), (std::vector<CK_SLOT_ID>{1, 2}));
    CK_SESSION_HANDLE held = 0;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &held), CKR_OK);
    std::vector<CK_SESSION_HANDLE> digesting(3);
    for (CK_SESSION_HANDLE& session : digesting) {
        ASSERT_EQ(C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (const CK_SESSION_HANDLE session : digesting) {
        // The session is captured by value because the loop variable ends with each round. stop is
        // shared, and outlives the workers because they are joined.
        workers.emplace_back([&stop, session] {
            CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
            CK_BYTE data[64] = {};
            CK_BYTE digest[32];
            while (!stop.load()) {
                // The length is both capacity and result, so it is set again before each digest.
                CK_ULONG length = sizeof digest;
                ASSERT_EQ(C_DigestInit(session, &sha256), CKR_OK);
                ASSERT_EQ(C_Digest(session, data, sizeof data, digest, &length), CKR_OK);
            }
        });
    }
    // Holding starts before the thread does, so its card command cannot slip through.
    pcsc_.holdCommands();
    workers.emplace_back([held] {
        CK_BYTE random[8];
        EXPECT_EQ(C_GenerateRandom(held, random, sizeof random), CKR_OK);
    });
    // From here the random call is known to be inside slot 1, so the listers ask after it.
    pcsc_.waitForHeldCommand();

    const size_t listingsBefore = pcsc_.readerListings();
    std::atomic<int> listed{0};
    // Sized at once, because atomics cannot be moved when a vector grows. The elements start at 0,
    // which threadSleeps takes as not yet known.
    std::vector<std::atomic<pid_t>> listerIds(3);
    std::vector<std::thread> listers;
    for (std::atomic<pid_t>& id : listerIds) {
        listers.emplace_back([&listed, &id] {
            id = ::gettid();
            EXPECT_EQ(slotList(CK_TRUE), (std::vector<CK_SLOT_ID>{1, 2}));
            ++listed;
        });
    }
    // Every lister has asked once it sleeps inside the module (or has come
    // back, which the next lines catch).
    for (const std::atomic<pid_t>& id : listerIds) {
        EXPECT_TRUE(sleepsOrEnds(id, listed)) << "a lister neither waits nor comes back";
    }
    EXPECT_EQ(listed.load(), 0);
    EXPECT_EQ(pcsc_.readerListings(), listingsBefore);
    pcsc_.releaseCommands();
    // A safety net only: listers that starve are let go by stopping the
    // digests.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (listed.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(listed.load(), 3) << "the listings starved while the digests went on";
    // Set after the check, so listings that needed the digests to end do not pass it.
    stop = true;
    for (std::thread& lister : listers) {
        lister.join();
    }
    // Three listers refreshing one by one would read the readers at least three times, so a
    // smaller figure shows a shared refresh.
    EXPECT_LT(pcsc_.readerListings() - listingsBefore, 3u);
    for (std::thread& worker : workers) {
        worker.join();
    }
}

TEST_F(Slots, InitTokenWipesTheCardWithTheUserPin) {
    // The key and object files give the card something to lose, which the checks after the
    // successful call look for.
    card_.addKeyFile(0);
    card_.addObjectFile(0xD101, Bytes(4, 1));
    const CK_SLOT_ID slot = tokenSlot();
    CK_SESSION_HANDLE session = open();
    // Even the right PIN is refused while a session is open, so the session is closed before the
    // later attempts.
    EXPECT_EQ(C_InitToken(slot, testing::pinBytes(testing::kUserPin), 8, nullptr),
              CKR_SESSION_EXISTS);
    EXPECT_TRUE(card_.transcriptHex().size() > 0);
    ASSERT_EQ(C_CloseSession(session), CKR_OK);
    EXPECT_EQ(C_InitToken(slot, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_InitToken(slot, testing::pinBytes("00000000"), 8, nullptr), CKR_PIN_INCORRECT);
    ASSERT_EQ(C_InitToken(slot, testing::pinBytes(testing::kUserPin), 8, nullptr), CKR_OK);
    EXPECT_FALSE(card_.keyFileActive(0));
    EXPECT_FALSE(card_.hasObjectFile(0xD101));
    // The user PIN was presented to wipe the card, but it does not stay verified afterwards, and
    // no reader connection stays open.
    EXPECT_FALSE(card_.verified(0x05));
    EXPECT_EQ(pcsc_.openConnections(), 0u);
}

}  // namespace

}  // namespace slots_test
}  // namespace kamvo
