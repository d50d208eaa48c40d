#include "signer/tokens/cryptopro_token_container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.h"
#include "common/host_settings.h"
#include "platform/registry/registry_file.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/token_test_support.h"
#include "tests/cards/card_test_fixture.h"
#include "tests/support/test_support.h"

namespace cryptopro_token_container_test {

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string kSelectContainer = "00A4040C054350435350";
const std::string kSerial = "0A0B0C0D0E0F";

// The whole script as the card must receive it, the initial PIN being
// "74296580" (37 34 32 39 36 35 38 30).
std::vector<std::string> fullTranscript() {
    std::vector<std::string> t = {
        kSelectContainer,
        "00A40004023F00",
        "00E000002C622A8001528101878201388302F00084054350435350860500FF00FF008A0105A50A8202C0BF8A"
        "01008D0100",
        "00E000002362218201118302000186077BFF7B00007BFFA50F85010086010287017B88017B890110",
        "00440000020001",
        "00240100083734323936353830",
        "002281A40383017B",
        kSelectContainer,
        "00E000001E621C8201138302F002860500FFFF00008A0105A5098301018401018C0101",
        "0022F201",
        kSelectContainer,
        "00200000083734323936353830",
        kSelectContainer,
        "00E000001F621D80010481012482010183020100860600FFFF00FF7B8A0103A503830100",
        "00A4000C020100",
        "00D00000040A0B0C0D",
        "00440000",
        kSelectContainer,
    };
    const char* keyFiles[] = {
        "621D80013E81015E82010183020101860600FFFF7B7BFF8A0105A503830100",
        "621D80014881016882010183020102860600FFFF7B7BFF8A0105A503830100",
        "621F80021C0081021C2082010183020103860600FFFF007BFF8A0105A503830100",
        "621D80013E81015E82010183020104860600FFFF7B7BFF8A0105A503830100",
        "621D80014881016882010183020105860600FFFF7B7BFF8A0105A503830100",
        "621D80013E81015E82010183020106860600FFFF007BFF8A0105A503830100",
        "621D80011081013082010183020107860600FFFF0000FF8A0105A503830100",
        "621D80013E81015E82010183020111860600FFFF7B7BFF8A0105A503830100",
        "621D80014881016882010183020112860600FFFF7B7BFF8A0105A503830100",
        "621F80021C0081021C2082010183020113860600FFFF007BFF8A0105A503830100",
        "621D80013E81015E82010183020114860600FFFF7B7BFF8A0105A503830100",
        "621D80014881016882010183020115860600FFFF7B7BFF8A0105A503830100",
        "621D80013E81015E82010183020116860600FFFF007BFF8A0105A503830100",
    };
    for (const char* fcp : keyFiles) {
        const std::string body(fcp);
        t.push_back("00E00000" + utils::toHex(Bytes{static_cast<uint8_t>(body.size() / 2)}) + body);
    }
    t.push_back("00DA5F520A8031C0610072F7418107");
    return t;
}

class CryptoProContainerIntegration : public cards::VirtualCardTest {
protected:
    void SetUp() override {
        VirtualCardTest::SetUp();
        // The commands the file system does not answer itself.
        for (const char* ins : {"0020", "0022", "0024", "00DA"}) {
            card_.answer(ins, "9000");
        }
        setFreeMemory(0x4001);
    }

    void setFreeMemory(uint16_t bytes) {
        card_.withFiles([bytes](cards::CardFileSystem& fs) { fs.setFreeMemory(bytes); });
    }

    // Inserts the card and runs the operation for a token of that version.
    void create(int version) {
        if (!client_.inserted()) {
            insertCard();
            provider_.connect(readerName());
        }
        card_.clearTranscript();
        CryptoProTokenContainer container(files_, channel_, [] { return utils::fromHex(kSerial); });
        container.create(version);
    }

    std::vector<std::string> containerFiles() {
        std::vector<std::string> ids;
        card_.withFiles([&](cards::CardFileSystem& fs) {
            if (cards::CardFile* df = fs.findDfByName(testsupport::bytesOf("CPCSP"))) {
                for (const auto& f : df->children) {
                    ids.push_back(utils::numberToHex(f->fid, 2, true));
                }
            }
        });
        return ids;
    }

    testsupport::ScopedHome home_;  // no registry settings of the developer
    SCardProvider provider_;
    ProviderChannel channel_{provider_};
    TokenFileCommands files_{channel_};
};

TEST_F(CryptoProContainerIntegration, BuildsTheContainerWithTheExactScript) {
    create(CryptoProTokenContainer::kUMarv2KeySt19Version);
    EXPECT_THAT(card_.transcriptHex(), ElementsAreArray(fullTranscript()));
    EXPECT_THAT(containerFiles(),
                ElementsAre("0001", "F002", "0100", "0101", "0102", "0103", "0104", "0105", "0106",
                            "0107", "0111", "0112", "0113", "0114", "0115", "0116"));
    card_.withFiles([](cards::CardFileSystem& fs) {
        const cards::CardFile* df = fs.findDfByName(testsupport::bytesOf("CPCSP"));
        EXPECT_EQ(df->child(0x0100)->content, utils::fromHex("0A0B0C0D"));
    });
    // A second run finds the container and changes nothing.
    EXPECT_THROW(create(CryptoProTokenContainer::kUMarv2KeySt19Version),
                 AlreadyInitializedTokenCPC);
    EXPECT_THAT(card_.transcriptHex(), ElementsAre(kSelectContainer));
}

TEST_F(CryptoProContainerIntegration, InitialPinComesFromTheSetting) {
    platform::registry::writeString(kHostSettingsKey, kCryptoProContainerPinValue, "11223344");
    create(CryptoProTokenContainer::kUMarv2KeySt19Version);
    const auto sent = card_.transcriptHex();
    EXPECT_EQ(sent[5], "00240100083131323233333434");
    EXPECT_EQ(sent[11], "00200000083131323233333434");
}

TEST_F(CryptoProContainerIntegration, FreeMemoryMustExceed16KiB) {
    setFreeMemory(0x4000);
    EXPECT_THROW(create(CryptoProTokenContainer::kUMarv2KeySt19Version), NoMemoryTokenCPC);
    EXPECT_THAT(card_.transcriptHex(), ElementsAre(kSelectContainer, "00A40004023F00"));

    // One byte of free memory is no answer either.
    card_.answer("00A40004023F00", "620D82013883023F00A50381014090009000");
    EXPECT_THROW(create(CryptoProTokenContainer::kUMarv2KeySt19Version), NoMemoryTokenCPC);
    EXPECT_TRUE(containerFiles().empty());
}

TEST_F(CryptoProContainerIntegration, MissingMasterFileIsAnInvalidToken) {
    card_.injectStatusWord(0x6A82, cards::startsWithHex("00A40004023F00"));
    EXPECT_THROW(create(CryptoProTokenContainer::kUMarv2KeySt19Version), InvalidTokenCPC);
}

TEST_F(CryptoProContainerIntegration, CardErrorMidwayIsAnInvalidTokenAndLeavesThePartBuilt) {
    card_.injectStatusWord(0x6A89, cards::startsWithHex("00E000001F621D8001488101688201018302"
                                                        "0105"));
    EXPECT_THROW(create(CryptoProTokenContainer::kUMarv2KeySt19Version), InvalidTokenCPC);
    const auto expected = fullTranscript();
    EXPECT_THAT(card_.transcriptHex(),
                ElementsAreArray(expected.begin(), expected.begin() + 18 + 5));
    EXPECT_EQ(containerFiles().size(), 3u + 4);
    EXPECT_THROW(create(CryptoProTokenContainer::kUMarv2KeySt19Version),
                 AlreadyInitializedTokenCPC);
}

TEST_F(CryptoProContainerIntegration, NoRoomForHistoricalBytesStillSucceeds) {
    card_.answer("00DA", "6A84");
    EXPECT_NO_THROW(create(CryptoProTokenContainer::kUMarv2KeySt19Version));
    EXPECT_EQ(containerFiles().size(), 16u);
    card_.answer("00DA", "6982");
    card_.withFiles([](cards::CardFileSystem& fs) { fs.format(); });
    EXPECT_THROW(create(CryptoProTokenContainer::kUMarv2KeySt19Version), InvalidTokenCPC);
}

TEST_F(CryptoProContainerIntegration, ShortSerialIsAnInvalidToken) {
    insertCard();
    provider_.connect(readerName());
    CryptoProTokenContainer container(files_, channel_, [] { return Bytes{1, 2, 3}; });
    EXPECT_THROW(container.create(CryptoProTokenContainer::kUMarv2KeySt19Version), InvalidTokenCPC);
    EXPECT_EQ(card_.transcriptHex().back(), "00A4000C020100");
}

TEST_F(CryptoProContainerIntegration, MsKeyKTokensAreOnlyChecked) {
    EXPECT_THROW(create(CryptoProTokenContainer::kMSKeyKVersion), InvalidTokenCPC);
    EXPECT_THAT(card_.transcriptHex(), ElementsAre(kSelectContainer, "00A4040C0743505F50524E54"));

    card_.withFiles([](cards::CardFileSystem& fs) { fs.addDf(0xF001, "CP_PRNT"); });
    EXPECT_THROW(create(CryptoProTokenContainer::kMSKeyKVersion), AlreadyInitializedTokenCPC);
    EXPECT_THAT(card_.transcriptHex(), ElementsAre(kSelectContainer, "00A4040C0743505F50524E54"));
}

}  // namespace

}  // namespace cryptopro_token_container_test
