#include "signer/tokens/scard_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/hex.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"
#include "tests/cards/card_test_fixture.h"

namespace scard_provider_test {

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

class SCardProviderIntegration : public cards::VirtualCardTest {};

TEST(SCardProvider, WithoutReaderHoldsNothing) {
    SCardProvider provider;
    EXPECT_FALSE(provider.connected());
    provider.disconnect();
    provider.endTransaction();
    EXPECT_THROW(provider.beginTransaction(), DeviceNotFound);  // invalid handle
}

// The client library reads the socket name once per process, so the check
// runs in a fresh process of its own.
TEST(SCardProviderDeathTest, StoppedServiceIsScardNoService) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/quolt/pcscd.comm", 1);
            SCardProvider provider;
            try {
                provider.listReaders();
            } catch (const ScardNoService&) {
                std::exit(0);
            }
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SCardProviderIntegration, ListsTheSimulatorsReader) {
    SCardProvider provider;
    EXPECT_THAT(provider.listReaders(), Contains(readerName()));
    // A second list on the same provider reuses its context.
    EXPECT_THAT(provider.listReaders(), Contains(readerName()));
}

TEST_F(SCardProviderIntegration, ReadsTheAtrOfTheConnectedCard) {
    insertCard();
    SCardProvider provider(readerName());
    EXPECT_TRUE(provider.connected());
    EXPECT_EQ(provider.getATR(), cards::defaultAtr());
}

TEST_F(SCardProviderIntegration, MoreDataIsFetchedWithExactlyOneGetResponse) {
    card_.answer("80CA0189", "6110");
    card_.answer("00C0000010", "00112233445566778899AABBCCDDEEFF6110");
    insertCard();
    SCardProvider provider(readerName());
    const apdu::Response r = provider.executeCommand(apdu::Command(0x80, 0xCA, 0x01, 0x89));
    // A second 61xx is handed back as it is.
    EXPECT_EQ(r.sw(), 0x6110);
    EXPECT_EQ(utils::toHex(r.data()), "00112233445566778899AABBCCDDEEFF");
    EXPECT_THAT(card_.transcriptHex(), ElementsAre("80CA0189", "00C0000010"));
}

TEST_F(SCardProviderIntegration, WrongLengthIsResentOnceWithTheCardsLe) {
    card_.on(cards::startsWithHex("00B00000"), [](const cards::CommandApdu& c) {
        return c.le == 8u ? cards::withStatus(Bytes(8, 0x5A), 0x9000) : cards::statusOnly(0x6C08);
    });
    insertCard();
    SCardProvider provider(readerName());
    const apdu::Response r =
        provider.executeCommand(apdu::Command(0x00, 0xB0, 0x00, 0x00, int16_t{240}));
    EXPECT_EQ(r.data(), Bytes(8, 0x5A));
    EXPECT_THAT(card_.transcriptHex(), ElementsAre("00B00000F0", "00B0000008"));
}

TEST_F(SCardProviderIntegration, ErrorStatusWordsThrowUnlessUnchecked) {
    card_.answer("00A4", "6A82");
    insertCard();
    SCardProvider provider(readerName());
    const apdu::Command select(0x00, 0xA4, 0x00, 0x0C, Bytes{0xD0, 0x01});
    EXPECT_THROW(provider.executeCommand(select), apdu::FileNotFound);
    EXPECT_EQ(provider.executeCommand(select, true).sw(), 0x6A82);
}

TEST_F(SCardProviderIntegration, TransactionsAndReconnectsWork) {
    insertCard();
    SCardProvider provider(readerName());
    provider.beginTransaction();
    EXPECT_EQ(provider.transmit(utils::fromHex("00A4000C023F00"), false).sw(), 0x9000);
    provider.endTransaction();
    provider.connect(readerName());  // lets go of the first connection
    EXPECT_EQ(provider.transmit(utils::fromHex("00A4000C023F00"), false).sw(), 0x9000);
    provider.disconnect();
    EXPECT_FALSE(provider.connected());
}

TEST_F(SCardProviderIntegration, UnknownReaderAndRemovedCardAreDeviceNotFound) {
    EXPECT_THROW(SCardProvider("No Such Reader 00 00"), DeviceNotFound);
    insertCard();
    SCardProvider provider(readerName());
    removeCard();
    EXPECT_THROW(provider.getATR(), DeviceNotFound);
    EXPECT_THROW(provider.executeCommand(apdu::Command(0x00, 0xA4, 0x00, 0x0C, Bytes{0x3F, 0x00})),
                 DeviceNotFound);
    // No card at all: connecting fails with PC/SC's own text.
    try {
        provider.connect(readerName());
        ADD_FAILURE() << "connected to an empty reader";
    } catch (const ScardException& e) {
        EXPECT_EQ(e.code(), static_cast<int64_t>(SCARD_E_NO_SMARTCARD));
        EXPECT_STREQ(e.what(), pcsc_stringify_error(SCARD_E_NO_SMARTCARD));
    }
}

}  // namespace

}  // namespace scard_provider_test
