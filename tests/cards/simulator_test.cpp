// The simulator as any PC/SC client sees it: through pcscd, vpcd and, for
// opensc-tool, a program of its own.

#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include "common/hex.h"
#include "tests/cards/card_test_fixture.h"
#include "tests/support/test_support.h"

namespace cards {
namespace {

class SimulatorIntegration : public VirtualCardTest {};

TEST_F(SimulatorIntegration, AnswersPcscClientsWithItsAtrAndItsCommandTable) {
    card_.answer("00CA", "C0FFEE9000");
    insertCard();

    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context),
              SCARD_S_SUCCESS);
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context, readerName().c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol),
              SCARD_S_SUCCESS);
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    DWORD state = 0;
    ASSERT_EQ(SCardStatus(handle, nullptr, nullptr, &state, &protocol, atr, &atrLength),
              SCARD_S_SUCCESS);
    EXPECT_EQ(utils::toHex(atr, atrLength), utils::toHex(defaultAtr()));

    const BYTE command[] = {0x00, 0xCA, 0x01, 0x02, 0x00};
    BYTE answer[258];
    DWORD answerLength = sizeof answer;
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    ASSERT_EQ(SCardTransmit(handle, pci, command, sizeof command, nullptr, answer, &answerLength),
              SCARD_S_SUCCESS);
    EXPECT_EQ(utils::toHex(answer, answerLength), "C0FFEE9000");
    SCardDisconnect(handle, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    EXPECT_EQ(card_.transcriptHex(), std::vector<std::string>{"00CA010200"});
}

TEST_F(SimulatorIntegration, OpenscToolTalksToTheSimulatedCard) {
    card_.withFiles([](CardFileSystem& fs) { fs.setFreeMemory(0x1234); });
    insertCard();
    const auto result =
        testsupport::runCommand("opensc-tool -r '" + readerName() + "' -s 00A40004023F00 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // opensc-tool prints the answer data and then the status word.
    EXPECT_NE(result.output.find("SW1=0x90, SW2=0x00"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("A5 04 81 02 12 34"), std::string::npos) << result.output;
    const auto sent = card_.transcriptHex();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "00A40004023F00"), sent.end());
}

TEST_F(SimulatorIntegration, ACardThatPullsItselfOutLeavesTheReaderEmpty) {
    card_.removeOn(startsWithHex("00B0"));
    insertCard();
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context),
              SCARD_S_SUCCESS);
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context, readerName().c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol),
              SCARD_S_SUCCESS);
    const BYTE command[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    BYTE answer[258];
    DWORD answerLength = sizeof answer;
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    // vpcd hands back an empty answer for the command the card left on.
    SCardTransmit(handle, pci, command, sizeof command, nullptr, answer, &answerLength);
    EXPECT_EQ(answerLength, 0u);
    EXPECT_TRUE(PcscdService::waitForCard(readerName(), false));
    EXPECT_FALSE(client_.inserted());
    answerLength = sizeof answer;
    EXPECT_EQ(SCardTransmit(handle, pci, command, sizeof command, nullptr, answer, &answerLength),
              SCARD_W_REMOVED_CARD);
    SCardDisconnect(handle, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
}

}  // namespace
}  // namespace cards
