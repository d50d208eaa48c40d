#include "signer/tokens/zembra.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/hex.h"
#include "pki/der.h"
#include "signer/records/provider_errors.h"
#include "signer/tokens/zembra_secrets.h"
#include "tests/cards/in_process_cards.h"
#include "tests/cards/transcript_matchers.h"
#include "tests/cards/zembra_card.h"

namespace zembra_test {

namespace {

using cards::countStarting;
using cards::ZembraCard;

constexpr const char* kReader = "QUOLT Zembra 00 00";
const std::u16string kPin = u"351806";
const Bytes kPinBytes = {'3', '5', '1', '8', '0', '6'};

pkcs9::Attributes attributesWithDigest(size_t digestSize) {
    pkcs9::Attributes attributes;
    attributes.addValue("1.2.840.113549.1.9.4", der::encodeOctetString(Bytes(digestSize, 0xAB)));
    return attributes;
}

std::string hexOf(const Bytes& bytes) {
    return utils::toHex(bytes);
}

class ZembraTest : public ::testing::Test {
protected:
    ZembraCard card_;
    cards::InProcessCards readers_{{{kReader, &card_}}};
};

TEST_F(ZembraTest, AtrTestFollowsTheMask) {
    struct Case {
        const char* what;
        Bytes atr;
        bool zembra;
    };
    Bytes longer = cards::zembraAtr(ZembraCard::kReady);
    longer.push_back(0x00);
    Bytes variable = cards::zembraAtr(0xEE, 0x53);
    variable[8] = 0xFF;
    variable[15] = 0x00;
    Bytes changedFixed = cards::zembraAtr(ZembraCard::kReady);
    changedFixed[9] = 0x74;
    const std::vector<Case> cases = {
        {"ready device", cards::zembraAtr(ZembraCard::kReady), true},
        {"bytes 8, 14, 15 free, revision 53", variable, true},
        {"17 bytes", longer, false},
        {"byte 12 = 54", cards::zembraAtr(ZembraCard::kReady, 0x54), false},
        {"a fixed byte differs", changedFixed, false},
        {"15 bytes", Bytes(longer.begin(), longer.begin() + 15), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Zembra::isZembraAtr(c.atr), c.zembra) << c.what;
        card_.setAtr(c.atr);
        if (c.zembra) {
            EXPECT_NO_THROW(Zembra{kReader}) << c.what;
        } else {
            EXPECT_THROW(Zembra{kReader}, DeviceNotFound) << c.what;
        }
    }
}

TEST_F(ZembraTest, DeviceStatesRefuseOrActivateOnce) {
    card_.setState(ZembraCard::kNotInitialised);
    EXPECT_THROW(Zembra{kReader}, DeviceNotInitialized);
    card_.setState(ZembraCard::kPinBlocked);
    EXPECT_THROW(Zembra{kReader}, PinBlocked);
    EXPECT_EQ(card_.transcript().size(), 0u) << "refused on the ATR alone";

    card_.setState(ZembraCard::kNotActivated);
    EXPECT_THROW(Zembra{kReader}, NeedReconnectZembra);
    EXPECT_EQ(card_.activations(), 1);
    const auto sent = card_.transcriptHex();
    ASSERT_EQ(sent.size(), 1u) << "nothing but ACTIVATE";
    // Tlv(01, eight digits), Tlv(02, 400 bytes as 00 01 90).
    const std::string codeTlv = "0108" + hexOf(Bytes(kZembraFactoryActivationCode.begin(),
                                                     kZembraFactoryActivationCode.end()));
    EXPECT_EQ(sent[0].substr(0, 8), "00F00100");
    EXPECT_EQ(sent[0].substr(14, codeTlv.size() + 8), codeTlv + "02000190") << sent[0];

    // Reconnected, the device reports another state and the store opens.
    const Zembra device(kReader);
    EXPECT_EQ(card_.activations(), 1);
}

TEST_F(ZembraTest, SerialNumberNamesTheStore) {
    struct Case {
        Bytes serial;
        std::string id;
        Bytes signerId;
    };
    const std::vector<Case> cases = {
        {{0x67, 0x45, 0x23, 0x01}, "19-08-87-43", {0x01, 0x23, 0x45, 0x67}},
        {{0x00, 0xE1, 0xF5, 0x05}, "--------", {0x05, 0xF5, 0xE1, 0x00}},
        {{0xFF, 0xE0, 0xF5, 0x05, 0x99}, "99-99-99-99", {0x05, 0xF5, 0xE0, 0xFF}},
        {{0x07, 0x00, 0x00, 0x00}, "00-00-00-07", {0x00, 0x00, 0x00, 0x07}},
    };
    for (const auto& c : cases) {
        card_.setSerial(c.serial);
        Zembra device(kReader);
        EXPECT_EQ(device.id(), c.id);
        EXPECT_EQ(device.serialNumberBytes(false), c.signerId) << c.id;
        EXPECT_EQ(device.serialNumberBytes(true), Bytes(c.serial.begin(), c.serial.begin() + 4));
        EXPECT_EQ(device.cryptoType(), "qzm");
        EXPECT_EQ(device.chipType(), "ZEMBRA");
        EXPECT_EQ(device.version(), 6);
        EXPECT_EQ(device.keyStoreType(), 3);
    }
    card_.setSerial({0x01, 0x02, 0x03});
    EXPECT_THROW(Zembra{kReader}, UnknownDevice);
}

TEST_F(ZembraTest, PinChangeFlagMakesTheDefaultPinCurrent) {
    Zembra plain(kReader);
    EXPECT_TRUE(plain.hasPin());
    EXPECT_FALSE(plain.isPinSet());
    EXPECT_THROW(plain.confirm(attributesWithDigest(32)), PinRequired);
    EXPECT_EQ(card_.transcript().size(), 2u) << "PinRequired before the device is touched";

    card_.setPinChangeFlag(true);
    Zembra fresh(kReader);
    EXPECT_FALSE(fresh.hasPin());
    EXPECT_TRUE(fresh.isPinToBeChanged());
    EXPECT_TRUE(fresh.isPinSet());
    EXPECT_EQ(fresh.getPin(), kPin);
    EXPECT_EQ(fresh.defaultPin(), kPin);
}

TEST_F(ZembraTest, WrongPinReportsTheTriesLeft) {
    struct Case {
        const char* what;
        bool triesTag;
        uint8_t triesBefore;
        int reported;  // 0: KeyBlocked
    };
    const std::vector<Case> cases = {
        {"tag 97 present", true, 8, 7},
        {"no tag 97: unknown count", false, 8, 16},
        {"last try", true, 1, 0},
    };
    for (const auto& c : cases) {
        card_.setTriesTag(c.triesTag);
        card_.setTriesLeft(c.triesBefore);
        Zembra device(kReader);
        try {
            device.setPin(u"000000");
            ADD_FAILURE() << c.what;
        } catch (const InvalidPassword& e) {
            EXPECT_EQ(e.attemptsLeft(), c.reported) << c.what;
        } catch (const KeyBlocked&) {
            EXPECT_EQ(c.reported, 0) << c.what;
        }
        EXPECT_FALSE(device.isPinSet()) << c.what;
        EXPECT_FALSE(card_.devicePinSessionOpen());
    }
}

TEST_F(ZembraTest, ChangePinSendsTheCurrentPinTwice) {
    Zembra device(kReader);
    device.setPin(kPin);
    card_.clearTranscript();
    device.changePin(u"777777");
    const auto sent = card_.transcriptHex();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "0020010106" + hexOf(kPinBytes) + "04");
    EXPECT_EQ(sent[1],
              "002401011001"
              "06" +
                  hexOf(kPinBytes) + "0206" + hexOf(Bytes{'7', '7', '7', '7', '7', '7'}));
    EXPECT_EQ(sent[2].substr(0, 10), "0020020104");
    EXPECT_EQ(card_.devicePin(), (Bytes{'7', '7', '7', '7', '7', '7'}));
    EXPECT_EQ(device.getPin(), u"777777");
    EXPECT_EQ(card_.closedSessions(), 2);
}

TEST_F(ZembraTest, ConfirmationCodeOverShortAndLongAttributes) {
    Zembra device(kReader);
    device.setPin(kPin);
    for (const size_t digest : {32, 400}) {
        const pkcs9::Attributes attributes = attributesWithDigest(digest);
        const Bytes der = attributes.encode();
        card_.clearTranscript();
        EXPECT_TRUE(card_.isCodeOf(der, device.confirm(attributes))) << digest;
        const auto sent = card_.transcriptHex();
        ASSERT_EQ(countStarting(sent, "002A9E80"), 1u);
        const std::string& command = sent[1];
        if (der.size() > 255) {
            // Extended Lc, Tlv(01) with 00 hi lo, and Le 00 80.
            const size_t data = 6 + 4 + der.size();
            EXPECT_EQ(command.substr(8, 6), "00" + hexOf(Bytes{static_cast<uint8_t>(data >> 8),
                                                               static_cast<uint8_t>(data)}));
            EXPECT_EQ(command.substr(command.size() - 4), "0080");
        } else {
            EXPECT_EQ(command.substr(command.size() - 2), "80");
        }
        EXPECT_FALSE(card_.devicePinSessionOpen()) << digest;
    }
}

TEST_F(ZembraTest, PinSessionIsClosedOnEveryPath) {
    Zembra device(kReader);
    device.setPin(kPin);
    const pkcs9::Attributes attributes = attributesWithDigest(32);

    card_.injectStatusWord(0x6A80, cards::startsWithHex("002A9E80"));
    EXPECT_THROW(device.confirm(attributes), std::exception);
    EXPECT_FALSE(card_.devicePinSessionOpen());

    card_.answer("002A9E80", "9000");
    EXPECT_THROW(device.confirm(attributes), DeviceError) << "an empty code";
    EXPECT_FALSE(card_.devicePinSessionOpen());

    // The device pulled out while it computes: the failure is the pull's,
    // and the CLOSE that cannot reach the device ends nothing.
    card_.removeOn(cards::startsWithHex("002A9E80"));
    EXPECT_THROW(device.confirm(attributes), DeviceNotFound);
    EXPECT_EQ(card_.openedSessions(), card_.closedSessions() + 1);
}

TEST_F(ZembraTest, KeyOperationsAreNotOffered) {
    Zembra device(kReader);
    const std::vector<std::function<void()>> calls = {
        [&] { device.updateKeysInfo(); },
        [&] { device.certificateList(1); },
        [&] { device.digestEngine(); },
        [&] { device.deleteKey(nullptr); },
    };
    for (const auto& call : calls) {
        EXPECT_THROW(call(), FunctionNotImplemented);
    }
    EXPECT_THROW(device.createCryptoProContainer(), InvalidTokenCPC);
    EXPECT_FALSE(device.needInitRND());
}

}  // namespace

}  // namespace zembra_test
