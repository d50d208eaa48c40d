/*
 * Tests the card channel from cardConnect up to the APDU helpers, with FakePcsc in place of the
 * PC/SC service and KamvoCard as the card. The checks rest on what reached the fakes, namely
 * command lengths, transcripts and reconnect dispositions, as well as on the returned status.
 * Scripted answers and announced resets produce the cases that a real card shows only rarely.
 */
#include "pkcs11-module/card/card_channel.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/testing/card_test_support.h"
#include "tests/cards/kamvo_card.h"

namespace kamvo {
namespace {

class CardTransport : public testing::ChannelTest {
protected:
    void SetUp() override { card_.answer("", "9000"); }
    cards::KamvoCard card_;
};

TEST_F(CardTransport, T0DropsTheLeOfCaseFourCommandsOnly) {
    // 32 hash bytes make a case-4 command of 5 + 32 + 1 = 38 bytes, hence 37 under T=0 and 38
    // under T=1.
    const Bytes hash(32, 0x11);
    const struct {
        DWORD protocol;
        DWORD psoLength;
    } cases[] = {{SCARD_PROTOCOL_T0, 37}, {SCARD_PROTOCOL_T1, 38}};
    for (const auto& c : cases) {
        testing::FakePcsc pcsc;
        cards::KamvoCard card;
        card.answer("", "9000");
        pcsc.addReader("R", &card, c.protocol);
        CardChannel channel;
        ASSERT_EQ(cardConnect("R", c.protocol == SCARD_PROTOCOL_T0 ? "T0" : "T1", &channel),
                  kStatusOk);
        CardReply reply;
        EXPECT_EQ(apduPsoComputeSignature(&channel, hash, &reply), kStatusOk);
        // 5-byte commands keep their fifth byte, whatever it is.
        EXPECT_EQ(apduGetData(&channel, 0xD1, 0x00, &reply), kStatusOk);
        // With a length byte of 0, six bytes also fit the case-4 pattern (0 + 6), so T=0 sends 5
        // of them.
        const uint8_t caseOneWithZero[] = {0x00, 0xA4, 0x00, 0x0C, 0x00, 0x01};
        EXPECT_EQ(sendCommand(&channel, std::span(caseOneWithZero, 6), nullptr), kStatusOk);
        const DWORD lastExpected = c.protocol == SCARD_PROTOCOL_T0 ? 5 : 6;
        EXPECT_EQ(pcsc.sentLengths(), (std::vector<DWORD>{c.psoLength, 5, lastExpected}));
        // The closing 20 is the length byte, 32 in hex; it must not change when Le is dropped.
        EXPECT_EQ(card.transcriptHex()[0].substr(0, 10), "002A9E9A20");
        cardDisconnect(&channel);
    }
}

TEST_F(CardTransport, CollectsChainedAnswersWithOneGetResponseEach) {
    cards::KamvoCard kamvo;
    kamvo.chainAnswers(16);
    connectTo(kamvo);
    // The token data of the simulator is 34 bytes: 16 + 16 + 2.
    CardReply reply;
    ASSERT_EQ(apduReadTokenData(&channel_, &reply), kStatusOk);
    EXPECT_EQ(reply.length, 34u);
    const auto sent = kamvo.transcriptHex();
    // After the first 16 bytes 18 remain (0x12), after the next 16 only 2; each GET RESPONSE asks
    // for just that count.
    EXPECT_EQ(sent, (std::vector<std::string>{"80FE000000", "00C0000012", "00C0000002"}));

    kamvo.clearTranscript();
    // Here the first answer is 61 10 without data, which must still be followed up. The reply
    // counts 16 bytes, without the status word.
    kamvo.answer("80FE", "6110");
    kamvo.answer("00C0", "00112233445566778899AABBCCDDEEFF9000");
    ASSERT_EQ(apduReadTokenData(&channel_, &reply), kStatusOk);
    EXPECT_EQ(reply.length, 16u);
    EXPECT_EQ(kamvo.transcriptHex(), (std::vector<std::string>{"80FE000000", "00C0000010"}));
}

TEST_F(CardTransport, ACardThatKeepsChainingPastAFullBufferFails) {
    // 512 hex digits are 256 data bytes. The card then answers GET RESPONSE with a bare 61 10, and
    // the transcript proves that the module asked only once before giving up.
    card_.answer("80FE", std::string(512, 'A') + "6110");
    card_.answer("00C0", "6110");
    connectTo(card_);
    CardReply reply;
    EXPECT_EQ(apduReadTokenData(&channel_, &reply), kModuleMissing);
    EXPECT_EQ(card_.transcriptHex(), (std::vector<std::string>{"80FE000000", "00C0000010"}));
}

TEST_F(CardTransport, AResetBetweenTransactionsHealsAResetDuringOneFails) {
    connectTo(card_);
    ASSERT_EQ(cardBeginTransaction(&channel_), kStatusOk);
    ASSERT_EQ(cardEndTransaction(&channel_), kStatusOk);

    // A reset noticed at the begin has interrupted no work, so the transaction simply starts after
    // a reconnect that leaves the card as it is.
    pcsc_.resetBeforeNextBegin();
    EXPECT_EQ(cardBeginTransaction(&channel_), kStatusOk);
    EXPECT_EQ(cardEndTransaction(&channel_), kStatusOk);
    EXPECT_EQ(pcsc_.reconnects(), std::vector<DWORD>{SCARD_LEAVE_CARD});

    ASSERT_EQ(cardBeginTransaction(&channel_), kStatusOk);
    pcsc_.resetBeforeNextEnd();
    EXPECT_EQ(cardEndTransaction(&channel_), kTransportTransactionFailed);
    // The fake's list keeps growing, so the first entry is still the reconnect from the begin
    // above.
    EXPECT_EQ(pcsc_.reconnects(), (std::vector<DWORD>{SCARD_LEAVE_CARD, SCARD_RESET_CARD}));
    // The channel works again.
    EXPECT_EQ(cardBeginTransaction(&channel_), kStatusOk);
    EXPECT_EQ(apduResetSecurityState(&channel_), kStatusOk);
    EXPECT_EQ(cardEndTransaction(&channel_), kStatusOk);
}

TEST(CardConnection, FailuresOfConnectAndDisconnect) {
    testing::FakePcsc pcsc;
    // A reader without a card: the context is established and only the connect fails, so
    // cardDisconnect has no card handle to close and answers kStatusOk.
    pcsc.addReader("Empty", nullptr);
    CardChannel channel;
    EXPECT_EQ(cardConnect("Empty", "T0", &channel), kTransportConnectFailed);
    EXPECT_EQ(cardDisconnect(&channel), kStatusOk);
    EXPECT_EQ(cardDisconnect(nullptr), kModuleMissing);
    cards::KamvoCard t1Only;
    pcsc.addReader("T1", &t1Only, SCARD_PROTOCOL_T1);
    EXPECT_EQ(cardConnect("T1", "T0", &channel), kTransportConnectFailed);
    // Releases the context of the failed attempt before the next cardConnect overwrites the
    // channel.
    cardDisconnect(&channel);
    pcsc.failEstablish(true);
    // A context failure comes back as the PC/SC code itself, not as a transport status.
    EXPECT_EQ(cardConnect("T1", "T1", &channel), static_cast<Status>(SCARD_E_NO_SERVICE));
}

}  // namespace
}  // namespace kamvo
