/*
 * Runs the applet's key and object operations against a simulated card and checks three things:
 * the status returned, the state left on the card and the commands sent. The fixture connects,
 * selects the applet and logs in as user, so tests start with private files accessible. Commands
 * are compared as hex text from the card's transcript; an empty transcript proves that the cache
 * answered. Tests clear the transcript in between when earlier commands would blur a check.
 */
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/hex.h"
#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/testing/card_test_support.h"
#include "tests/cards/kamvo_card.h"

namespace kamvo {
namespace {

class CardObjects : public testing::AppletTest {
protected:
    // Select and login are assertions, so a broken setup stops the test before its body. The
    // transcript is cleared last, leaving just the test's own commands in it.
    void SetUp() override {
        connectTo(card_);
        ASSERT_EQ(applet_.select(), kStatusOk);
        const std::string pin = "12345678";
        ASSERT_EQ(applet_.login(
                      false, std::span(reinterpret_cast<const uint8_t*>(pin.data()), pin.size())),
                  kStatusOk);
        card_.clearTranscript();
    }
    // Returns the commands that begin with the prefix, in sending order. rfind with position 0 can
    // match at the start alone, so the same digits further inside a command do not count.
    std::vector<std::string> sentWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& command : card_.transcriptHex()) {
            if (command.rfind(prefix, 0) == 0) {
                found.push_back(command);
            }
        }
        return found;
    }
    // Gives 1, 8, 15 and so on modulo 256; index 37 wraps from 260 to 4. Neighbouring pieces of
    // 255 bytes differ, so a piece written at the wrong offset is noticed.
    static std::vector<uint8_t> pattern(size_t size) {
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; ++i) {
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        return data;
    }

    cards::KamvoCard card_;
};

TEST_F(CardObjects, GeneratesIntoTheFirstFreeIndexAndReadsItsPublicKey) {
    // Index 0 is blocked by its key file and index 1 by its attribute file, which leaves 2 as the
    // first free one.
    card_.addKeyFile(0);
    card_.addObjectFile(0xC009, {0x00});  // index 1: only its attribute file
    // A start value that no check expects, so the 2 below must come from the call.
    uint32_t index = 99;
    ASSERT_EQ(applet_.generateKeyPair({true, true, false, 0x00}, &index), kStatusOk);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(sentWith("8076"), std::vector<std::string>{"8076D00A04000A0500"});
    EXPECT_EQ(card_.keyAlgorithm(2), 0);

    card_.clearTranscript();
    Bytes key;
    ASSERT_EQ(applet_.readPublicKey(2, &key), kStatusOk);
    // T=0 carries the command without its Le.
    EXPECT_EQ(sentWith("0046"), std::vector<std::string>{"0046010A04A6029400"});
    // Each coordinate comes back little-endian.
    std::vector<uint8_t> expected = card_.publicKey(2);
    ASSERT_EQ(expected.size(), 64u);
    std::reverse(expected.begin(), expected.begin() + 32);
    std::reverse(expected.begin() + 32, expected.end());
    EXPECT_EQ(key, expected);

    KeyInfo info{};
    ASSERT_EQ(applet_.keyInfo(2, &info), kStatusOk);
    EXPECT_EQ(info.usage, 0x08u);
    EXPECT_EQ(info.fileSize, kUnknownKeyFileSize);  // known from the cache, not the card

    std::vector<KeyListEntry> keys;
    ASSERT_EQ(applet_.listKeys(&keys), kStatusOk);
    // The listing holds the keys at index 0 and 2. Index 1 has no key file and does not appear, so
    // the generated key is the second entry.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].index, 2u);
    EXPECT_TRUE(keys[1].isPrivate);

    ASSERT_EQ(applet_.deleteKey(2), kStatusOk);
    // Deleting deactivates the key file rather than removing it, so the check is on its state.
    EXPECT_FALSE(card_.keyFileActive(2));
    uint8_t signingOnly[1];
    // Neither signing nor derivation is requested, which is refused before a command is sent.
    EXPECT_EQ(applet_.generateKeyPair({true, false, false, 0}, &index), kAppletBadArgument);
    // The index is refused before the buffer is looked at, so its size of one byte plays no part.
    EXPECT_EQ(applet_.readKeyAttributes(111, signingOnly), kAppletBadIndex);
}

TEST_F(CardObjects, KeyGenerationNeedsTheUserPin) {
    applet_.logout();
    uint32_t index = 0;
    // The refusal comes from the generate command itself. If the search for a free index had
    // already failed without the PIN, the result would be kModuleNoMemory.
    EXPECT_EQ(applet_.generateKeyPair({true, true, false, 0x09}, &index), kSwSecurityNotSatisfied);
}

TEST_F(CardObjects, AttributeFilesAreWrittenAsGivenAndCached) {
    const std::vector<uint8_t> data = utils::fromHex("01000000030000000300000061626300");
    ASSERT_EQ(applet_.createKeyAttributes(3, data, true), kStatusOk);
    std::vector<uint8_t> stored = card_.objectFileContent(0xC00B);
    // The data is 16 bytes long, but the file is created at its full size, so just the beginning
    // is compared.
    ASSERT_EQ(stored.size(), 255u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin()));
    EXPECT_EQ(utils::toHex(card_.objectFileSecurityAttributes(0xC00B)), "05FF050505FF");
    // The existing file decides the result; the shorter data makes no difference.
    EXPECT_EQ(applet_.createKeyAttributes(3, std::span(data).first(1), true), kAppletExists);
    // One byte more than an attribute file holds. Index 4 is unused, so the length alone causes
    // the refusal.
    std::vector<uint8_t> tooLong(256, 1);
    EXPECT_EQ(applet_.createKeyAttributes(4, tooLong, false), kAppletBadArgument);

    // Read from the card once the key is known, then from the cache.
    card_.addKeyFile(3);
    KeyInfo info{};
    ASSERT_EQ(applet_.keyInfo(3, &info), kStatusOk);
    card_.clearTranscript();
    uint8_t buffer[255];
    ASSERT_EQ(applet_.readKeyAttributes(3, buffer), kStatusOk);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer));
    EXPECT_TRUE(card_.transcriptHex().empty());
}

TEST_F(CardObjects, DataObjectsGoInPiecesAndComeBackWhole) {
    const std::vector<uint8_t> data = pattern(600);
    uint32_t number = 0;
    ASSERT_EQ(applet_.createDataObject(data, &number, false), kStatusOk);
    EXPECT_EQ(number, 1u);
    const auto updates = sentWith("00D6");
    // 600 bytes go as 255 + 255 + 90. The offsets are 0, 0x00FF and 0x01FE (510), and the last
    // length is 0x5A (90).
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0].substr(0, 10), "00D60000FF");
    EXPECT_EQ(updates[1].substr(0, 10), "00D600FFFF");
    EXPECT_EQ(updates[2].substr(0, 10), "00D601FE5A");
    EXPECT_EQ(card_.objectFileContent(0xD101), data);
    EXPECT_EQ(utils::toHex(card_.objectFileSecurityAttributes(0xD101)), "05FF050005FF");

    // The copy made when it was written answers; the card is not asked.
    card_.clearTranscript();
    std::vector<uint8_t> read;
    ASSERT_EQ(applet_.readDataObject(1, &read), kStatusOk);
    EXPECT_EQ(read, data);
    EXPECT_TRUE(card_.transcriptHex().empty());

    // A new size makes a new file; the next number is the first free one.
    const std::vector<uint8_t> shorter = pattern(10);
    // 10 bytes instead of 600 force a new file, which is why the private flag passed here shows up
    // in the security attributes below.
    ASSERT_EQ(applet_.updateDataObject(1, shorter, true), kStatusOk);
    EXPECT_EQ(card_.objectFileContent(0xD101), shorter);
    EXPECT_EQ(utils::toHex(card_.objectFileSecurityAttributes(0xD101)), "05FF050505FF");
    ASSERT_EQ(applet_.createDataObject(std::span(data).first(5), &number, false), kStatusOk);
    EXPECT_EQ(number, 2u);

    // Private files are read again after a logout.
    ASSERT_EQ(applet_.logout(), kStatusOk);
    card_.clearTranscript();
    // Logging out empties the cache, so the copy that answered earlier is gone and the card
    // refuses the read. The 00B0 check confirms that a read command was sent.
    EXPECT_EQ(applet_.readDataObject(1, &read), kSwSecurityNotSatisfied);
    EXPECT_FALSE(sentWith("00B0").empty());

    // No object 7 was created; deleting a missing one succeeds.
    EXPECT_EQ(applet_.deleteDataObject(7), kStatusOk);
}

TEST_F(CardObjects, RefusesWhatTheCardCannotHold) {
    // 15-bit offsets: a larger file would overwrite its own start.
    const std::vector<uint8_t> large = pattern(kMaxDataObjectSize + 1);
    uint32_t number = 0;
    EXPECT_EQ(applet_.createDataObject(large, &number, false),
              static_cast<Status>(CKR_DEVICE_MEMORY));
    // The size is refused before the create command, so no file is left behind.
    EXPECT_TRUE(sentWith("00E0").empty());

    // Takes every number from 1 to 255. The four bytes offered next would fit, so the refusal is
    // about the numbers.
    for (int n = 1; n <= 255; ++n) {
        card_.addObjectFile(static_cast<uint16_t>(0xD100 | n), {0x00, 0x00, 0x00, 0x00});
    }
    EXPECT_EQ(applet_.createDataObject(std::span(large).first(4), &number, false), kAppletBadIndex);
}

TEST_F(CardObjects, ListsReadableDataObjectsUpToTheCapacity) {
    for (int n = 1; n <= 3; ++n) {
        card_.addObjectFile(static_cast<uint16_t>(0xD100 | n), pattern(static_cast<size_t>(n)));
    }
    // An attribute file in the same DF, which the listing must pass over.
    card_.addObjectFile(0xC00A, pattern(3));
    std::vector<DataObjectListEntry> entries;
    ASSERT_EQ(applet_.listDataObjects(&entries, 2), kStatusOk);
    ASSERT_EQ(entries.size(), 2u);
    // Each file is as long as its number, so number, fid and size can be matched to the same
    // object.
    EXPECT_EQ(entries[1].number, 2u);
    EXPECT_EQ(entries[1].fid, 0xD102);
    EXPECT_EQ(entries[1].size, 2u);
}

TEST_F(CardObjects, ChallengeAnswersMustBeWhole) {
    uint8_t buffer[256];
    EXPECT_EQ(applet_.challenge(buffer), kStatusOk);
    // The last byte is the expected length; 00 stands for 256, the size of the buffer.
    EXPECT_EQ(sentWith("0084"), std::vector<std::string>{"0084000000"});
    const struct {
        const char* name;
        const char* answer;
    } cases[] = {{"status only", "9000"}, {"short", "01029000"}};
    // Both answers end in the success status 9000 but carry 0 and 2 bytes where 8 were asked for,
    // so the length has to be checked apart from the status.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        card_.answer("0084", c.answer);
        EXPECT_EQ(applet_.challenge(std::span(buffer).first(8)),
                  static_cast<Status>(CKR_DEVICE_ERROR));
    }
}

}  // namespace
}  // namespace kamvo
