/*
 * Runs MSKeyK against a simulated card in the same process and checks the results together with
 * the commands the card received. A test clears the transcript just before the step it watches,
 * then looks for the expected command beginnings in their order; an empty string from
 * missingInOrder means that none was missing. Signatures are also checked by a key object outside
 * the card, so token and simulated card cannot merely agree with each other on a wrong format.
 */
#include "signer/tokens/mskeyk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "common/algorithm_entries.h"
#include "common/hex.h"
#include "common/shared_constants.h"
#include "pki/crypto/gost3411.h"
#include "pki/x509_errors.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"
#include "tests/cards/gost_card_key.h"
#include "tests/cards/in_process_cards.h"
#include "tests/cards/mskeyk_card.h"
#include "tests/cards/transcript_matchers.h"

namespace mskeyk_test {

namespace {

using cards::countStarting;
using cards::missingInOrder;

constexpr const char* kReader = "Vetrakson MS_KEY K 00 00";
const Algorithm kGost2001(algorithms::kGost3410_2001);

class MSKeyKTest : public ::testing::Test {
protected:
    MSKeyKTest() : token_(std::make_shared<MSKeyK>(kReader)) {}

    KeyStore::Key createKey(const std::string& alias, std::string_view paramsOid,
                            const std::u16string& password = u"key password") {
        return token_->createNewKey(alias, 1, kGost2001, std::string(paramsOid), "", password);
    }

    // The order of these members matters: the reader table takes the card's address, and the token
    // talks to the card in its constructor, so both must exist before it. They are destroyed in
    // the opposite order.
    cards::MSKeyKCard card_;
    cards::InProcessCards readers_{{{kReader, &card_}}};
    std::shared_ptr<MSKeyK> token_;
};

// The outcome is decided in the token's constructor, so each case builds a card and a reader of
// its own. One string takes either the id or the name of the exception, and a single comparison
// serves both kinds of case; an exception of another type leaves the loop and fails the test.
TEST(MSKeyKConstruction, SerialBecomesTheIdAndTheCardMustBeReady) {
    struct Case {
        const char* serial;
        std::function<void(cards::MSKeyKCard&)> prepare;
        std::string expected;
    };
    // A good serial becomes an id of 14 characters. 12345-ABCDEFGH has 13 without its hyphen and
    // gets a zero in front, ABCDEF12345678 has 14 already and stays, and 12345-ABCDE has only 10
    // and is refused.
    const Case cases[] = {
        {"12345-ABCDEFGH", nullptr, "012345ABCDEFGH"},
        {"ABCDEF12345678", nullptr, "ABCDEF12345678"},
        {"12345-ABCDE", nullptr, "CardNotFormatted"},
        {"12345-ABCDEFGH", [](cards::MSKeyKCard& card) { card.answer("00CA0001", "016200"); },
         "DeviceNotInitialized"},
        {"12345-ABCDEFGH",
         [](cards::MSKeyKCard& card) {
             card.withFiles([](cards::CardFileSystem& files) { files.format(); });
         },
         "FileNotFound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        cards::MSKeyKCard card(c.serial);
        // Cases without a preparation hold an empty function, and calling that would throw
        // std::bad_function_call.
        if (c.prepare) {
            c.prepare(card);
        }
        const cards::InProcessCards readers({{kReader, &card}});
        std::string outcome;
        try {
            MSKeyK token(kReader);
            outcome = token.id();
            EXPECT_EQ(token.typeId(), "mskey5");
            EXPECT_EQ(token.chipType(), "MSKEY_K");
            EXPECT_EQ(token.version(), 201);
            EXPECT_FALSE(token.hasPin());
        } catch (const DeviceNotInitialized&) {
            outcome = "DeviceNotInitialized";
        } catch (const apdu::CardNotFormatted&) {
            outcome = "CardNotFormatted";
        } catch (const apdu::FileNotFound&) {
            outcome = "FileNotFound";
        }
        EXPECT_EQ(outcome, c.expected);
    }
}

// The first change verifies the issue PIN and writes the 00DA mark before it sends the new PIN
// with 0024; the expected list fixes that order.
TEST_F(MSKeyKTest, OnlyTheFirstPinChangeMarksThePinAsSet) {
    card_.clearTranscript();
    token_->changePin(u"1234");
    EXPECT_TRUE(card_.pinSet());
    EXPECT_EQ(
        missingInOrder(card_.transcriptHex(),
                       {"0020007F08" + utils::toHex(cards::msKeyKInitialPin()), "00A4000C02D001",
                        "00DA00010101", "00A4040C074D534B65794446", "0024017F08"}),
        "");
    // Cleared again so that the count covers the second change alone; the 00DA of the first would
    // otherwise be found.
    card_.clearTranscript();
    token_->changePin(u"5678");
    EXPECT_EQ(countStarting(card_.transcriptHex(), "00DA"), 0u);
    // A new token sees the PIN set and logs in with it.
    MSKeyK again(kReader);
    EXPECT_TRUE(again.hasPin());
    again.setPin(u"5678");
    EXPECT_THROW(again.setPin(u"1234"), InvalidPassword);
}

TEST_F(MSKeyKTest, KeyNumbersFollowTheObjectTable) {
    card_.clearTranscript();
    const auto first = createKey("first", oid::kGost3410_2001CryptoProAParamSet);
    // Password and key take neighbouring numbers: the commands below verify and change the
    // password at reference 5, and the key gets 6, with its record in file C006. The next key is
    // therefore 8, not 7.
    EXPECT_EQ(first->keyNumber(), 6);
    EXPECT_EQ(
        missingInOrder(card_.transcriptHex(),
                       {"80780000", "0020000508" + utils::toHex(cards::msKeyKDefaultKeyPassword()),
                        "8076520605000605"
                        "0109",
                        "0024010508", "00A4080C02D001", "00A4080C04D001C006",
                        "00E0000015621380020" /* record file */, "0044000002C006", "00D60000"}),
        "");
    EXPECT_EQ(createKey("second", oid::kGost3410_2001CryptoProBParamSet)->keyNumber(), 8);
    EXPECT_EQ(token_->keys().size(), 2u);

    // Reference 9 is free and takes the default password; key 10 must show
    // 1F in the table, and a table that ends before it counts as taken.
    const std::string upToNine = std::string(2 * 9, 'F') + "00";
    struct Case {
        const char* name;
        std::string table;  // hexadecimal answer of 80 78
        int keyNumber;      // 0: CardIsFull
    };
    // The table has one byte, two digits, for each reference from 0 on. upToNine holds FF for 0 to
    // 8 and 00 for 9, so a byte appended to it is the one of key 10.
    const Case cases[] = {
        {"no free reference", std::string(2 * 128, 'F'), 0},
        {"table ends before the key", upToNine, 0},
        {"key slot taken", upToNine + "01", 0},
        {"key slot free", upToNine + "1F", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This answer replaces the card's own table, so the result depends on the row and not on
        // the two keys created above.
        card_.answer("80780000", c.table + "9000");
        if (c.keyNumber == 0) {
            EXPECT_THROW(createKey(c.name, oid::kGost3410_2001CryptoProAParamSet), CardIsFull);
        } else {
            EXPECT_EQ(createKey(c.name, oid::kGost3410_2001CryptoProAParamSet)->keyNumber(),
                      c.keyNumber);
        }
    }
}

// Works in both directions for each parameter set. First the card signs and an outside key object
// verifies; then an outside key signs and the card verifies. For the second, the card's issuing
// key signs a certificate body holding the signer's public key, the card checks that certificate,
// and only then the signature itself.
TEST_F(MSKeyKTest, SignaturesVerifyWithOpenSslAndTheCardChecksTheirs) {
    const Bytes data = {'d', 'o', 'c'};
    const Bytes digest = cards::gostHash94(data);
    struct Case {
        std::string_view paramsOid;
        char paramset;
        std::string issuing;  // signing, checking, password references
    };
    const Case cases[] = {
        {oid::kGost3410_2001CryptoProBParamSet, 'B', "7C027B"},
        {oid::kGost3410_2001CryptoProAParamSet, 'A', "7A7879"},
        {oid::kGost3410_2001CryptoProCParamSet, 'C', "7E047D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.issuing);
        const auto key = createKey("key " + c.issuing, c.paramsOid);
        const auto peer =
            cards::GostCardKey::fromPublic(c.paramset, token_->getPublicKey(key).gostKey());
        const Bytes raw = token_->rawSign(key, {data}, false, {}).at(0);
        EXPECT_TRUE(peer.verify(digest, raw));

        const auto signer = cards::GostCardKey::generate(c.paramset);
        const Bytes signature = cards::swappedHalves(signer.sign(digest));
        card_.clearTranscript();
        EXPECT_TRUE(token_->verifySign(data, signature, signer.publicKey(), kGost2001,
                                       std::string(c.paramsOid), false));
        // 7C027B splits into 7C, the key that signs the certificate, 02, the key that checks it,
        // and 7B, the password verified first and named again in the closing 8052 command.
        const std::string p0 = c.issuing.substr(0, 2);
        const std::string p1 = c.issuing.substr(2, 2);
        const std::string p2 = c.issuing.substr(4, 2);
        const Bytes issuer = {'V', 'e', 't', 'r', 'a', 'k', 's', 'o', 'n', ' ',
                              'C', 'A', ' ', 'I', 's', 's', 'u', 'e', 'r'};
        // The lengths in the expected commands follow from this body. The issuer has 19 bytes (13
        // hex) and the key 64 (40 hex), so the body is 21 + 22 + 67 = 110 bytes, 6E. Wrapped in
        // 7F21 6E it is 113, the 71 after 00BE.
        const std::string body = "4213" + utils::toHex(issuer) + "5F2013" + utils::toHex(issuer) +
                                 "5F4940" + utils::toHex(signer.publicKey());
        EXPECT_EQ(
            missingInOrder(card_.transcriptHex(),
                           {"002000" + p2 + "08" + utils::toHex(cards::msKeyKIssuingPassword()),
                            "0022C1B6038301" + p0, "0022C1AA03800111", "102A90806E" + body,
                            "002A9E9A", "0022C1B6038301" + p1, "102A00BE717F216E" + body,
                            "002A00AE435F3740", "002A00A8649A20", "805200" + p2}),
            "");
        Bytes flipped = signature;
        // One changed bit must give false, not an exception.
        flipped[3] ^= 1;
        EXPECT_FALSE(token_->verifySign(data, flipped, signer.publicKey(), kGost2001,
                                        std::string(c.paramsOid), false));
    }
    // With the test parameter set the call must throw instead of answering false. Key and
    // signature have the usual 64 bytes, so their length is not the cause.
    EXPECT_THROW(token_->verifySign(data, Bytes(64, 1), Bytes(64, 2), kGost2001,
                                    std::string(oid::kGost3410_2001TestParamSet), false),
                 std::exception);
}

TEST_F(MSKeyKTest, CertificatesLiveInC1FilesBesideTheKeys) {
    const auto kept = createKey("kept", oid::kGost3410_2001CryptoProAParamSet);
    const auto plain = createKey("plain", oid::kGost3410_2001CryptoProAParamSet);
    const Bytes certificate = {0x30, 0x03, 0x02, 0x01, 0x07};
    // The id is the key number in two bytes, so 6 gives 00 06, and the list below must show the
    // same one.
    EXPECT_EQ(token_->importUserCertificate(kept, certificate), (Bytes{0x00, 0x06}));
    const auto listed = token_->certificateList(kUserCertificateList);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id(), (Bytes{0x00, 0x06}));
    EXPECT_THROW(token_->certificateList(0), FunctionNotImplemented);

    // A key without certificate goes with its record; one with goes with both.
    token_->deleteKey(plain);
    token_->deleteKey(kept);
    EXPECT_TRUE(token_->keys().empty());
    EXPECT_TRUE(token_->certificateList(kUserCertificateList).empty());
    // The two keys had the numbers 6 and 8. Asking the card itself shows that the key objects are
    // gone, not just their entries in the token's list.
    EXPECT_FALSE(card_.publicKeyAt(6).has_value());
    EXPECT_FALSE(card_.publicKeyAt(8).has_value());
}

TEST_F(MSKeyKTest, WrongPasswordsCountDownThenBlock) {
    const auto key = createKey("guarded", oid::kGost3410_2001CryptoProAParamSet, u"right");
    token_->forgetKeyPassword("guarded");
    // Of three tries the first failure leaves 2 and the second 1. The third is reported as
    // KeyBlocked, not as InvalidPassword with 0 left.
    for (const int left : {2, 1}) {
        try {
            token_->setKeyPassword(key, u"wrong");
            // Without this line a wrong password that is accepted would pass unnoticed, since the
            // catch block would simply not run.
            ADD_FAILURE() << "a wrong password was taken";
        } catch (const InvalidPassword& e) {
            EXPECT_EQ(e.attemptsLeft(), left);
        }
    }
    EXPECT_THROW(token_->setKeyPassword(key, u"wrong"), KeyBlocked);

    // The PIN has a counter of its own: it can still be changed while the key is blocked, and its
    // third failure is PinBlocked.
    token_->changePin(u"1234");
    token_->forgetPin();
    EXPECT_THROW(token_->setPin(u"0000"), InvalidPassword);
    EXPECT_THROW(token_->setPin(u"0000"), InvalidPassword);
    EXPECT_THROW(token_->setPin(u"0000"), PinBlocked);
}

}  // namespace

}  // namespace mskeyk_test
