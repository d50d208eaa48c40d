// Which device class detection picks for cards in readers named like real
// ones, over pcscd and vpcd, with the device constructors replaced by
// recorders.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/hex.h"
#include "signer/provider/hardware_detection.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/detection_test_support.h"
#include "tests/cards/in_process_cards.h"
#include "tests/cards/pcscd_service.h"
#include "tests/cards/simulated_card.h"
#include "tests/cards/vpcd_client.h"
#include "tests/detection/detection_readers.h"

namespace {

using namespace detection;

constexpr const char* kJaCartaAtr = "3BDC18FF8191FE1FC38073C821136601061159000128";
constexpr const char* kKamvoAtr = "3B9E96008031C0654D5300000072F7418107";
constexpr const char* kKamvoAtrOtherEnd = "3B9E96008031C0654D5300000072F7418108";
constexpr const char* kZembraAtr = "3B9B960180310161007300215081005E";

const char* className(DeviceClass deviceClass) {
    switch (deviceClass) {
        case DeviceClass::UMarv2Key:
            return "UMarv2Key";
        case DeviceClass::MSKeyK:
            return "MSKeyK";
        case DeviceClass::RuToken:
            return "RuToken";
        case DeviceClass::RuToken2:
            return "RuToken2";
        case DeviceClass::RuToken2100:
            return "RuToken2100";
        case DeviceClass::RuToken3000:
            return "RuToken3000";
        case DeviceClass::RuToken3:
            return "RuToken3";
        case DeviceClass::RuToken3220:
            return "RuToken3220";
        case DeviceClass::CryptoTokenEP2:
            return "CryptoTokenEP2";
        case DeviceClass::CryptoTokenEP:
            return "CryptoTokenEP";
        case DeviceClass::JaCarta:
            return "JaCarta";
        case DeviceClass::MSKeyKKamvo:
            return "MSKeyKKamvo";
        case DeviceClass::Lumvex:
            return "Lumvex";
        case DeviceClass::ZembraCcom:
            return "ZembraCcom";
    }
    return "?";
}

struct Case {
    const char* name;
    Reader reader;
    const char* atr;  // empty: the simulator's own
    // The answer to the one detection command the card may get (chip data or
    // operating-system information); empty: the card does not know it.
    const char* answer;
    std::set<DeviceClass> failing;
    // Classes asked for, in order, then the outcome: the class made, or the
    // error that ends detection.
    std::vector<std::string> calls;
    std::string outcome;
    int commands;  // APDUs the card received
};

std::string detect(const std::string& reader) {
    try {
        const auto device = getHardwareDevice(reader);
        return dynamic_cast<HardwareDevice&>(*device).typeId();
    } catch (const UnknownDevice&) {
        return "UnknownDevice";
    } catch (const DeviceNotFound&) {
        return "DeviceNotFound";
    } catch (const testsupport::ConstructorFailure&) {
        return "constructor failure";
    }
}

std::vector<Case> detectionCases() {
    const std::set<DeviceClass> none;
    const std::set<DeviceClass> umarv = {DeviceClass::UMarv2Key};
    return {
        {"Rutoken 2100",
         kRutoken,
         "",
         "003600001702AABBCCDDEEFF9000",
         none,
         {"RuToken2100"},
         "rutoken_2100",
         1},
        {"Rutoken 3000",
         kRutoken,
         "",
         "003B00001E029000",
         none,
         {"RuToken3000"},
         "rutoken_3000",
         1},
        {"Rutoken 3", kRutoken, "", "003C00001B029000", none, {"RuToken3"}, "rutoken_3", 1},
        {"Rutoken 3220",
         kRutoken,
         "",
         "004100001702 9000",
         none,
         {"RuToken3220"},
         "rutoken_3220",
         1},
        {"Rutoken 2.0, other model",
         kRutoken,
         "",
         "0040000018029000",
         none,
         {"RuToken2"},
         "rutoken_2",
         1},
        {"five bytes of chip data",
         kRutoken,
         "",
         "00360000179000",
         none,
         {"RuToken"},
         "rutoken",
         1},
        {"d[5] = 01", kRutoken, "", "0036000017019000", none, {"RuToken"}, "rutoken", 1},
        {"d[4] = 20", kRutoken, "", "0036000020029000", none, {"RuToken"}, "rutoken", 1},
        {"chip data refused", kRutoken, "", "6A82", none, {"RuToken"}, "rutoken", 1},
        {"Vetrakson reader", kVetrakson, "", "", none, {"MSKeyK"}, "mskey5", 0},
        {"JaCarta", kPlain, kJaCartaAtr, "", none, {"CryptoTokenEP2"}, "jacarta_2", 0},
        {"JaCarta without its PKCS#11 module",
         kPlain,
         kJaCartaAtr,
         "",
         {DeviceClass::CryptoTokenEP2},
         {"CryptoTokenEP2", "CryptoTokenEP"},
         "cryptokenep",
         0},
        {"JaCarta, both first choices failing",
         kPlain,
         kJaCartaAtr,
         "",
         {DeviceClass::CryptoTokenEP2, DeviceClass::CryptoTokenEP},
         {"CryptoTokenEP2", "CryptoTokenEP", "JaCarta"},
         "jacarta",
         0},
        {"JaCarta, every choice failing",
         kPlain,
         kJaCartaAtr,
         "",
         {DeviceClass::CryptoTokenEP2, DeviceClass::CryptoTokenEP, DeviceClass::JaCarta},
         {"CryptoTokenEP2", "CryptoTokenEP", "JaCarta"},
         "constructor failure",
         0},
        {"Kamvo 2.0", kPlain, kKamvoAtr, "830202009000", none, {"MSKeyKKamvo"}, "kamvo", 1},
        {"Kamvo 2.0 behind an information prefix",
         kPlain,
         kKamvoAtr,
         "A000000183020200 9000",
         none,
         {"MSKeyKKamvo"},
         "kamvo",
         1},
        {"Kamvo 1.0", kPlain, kKamvoAtr, "830201009000", none, {}, "UnknownDevice", 1},
        {"Kamvo 1.0 in a Lumvex reader",
         kLumvex,
         kKamvoAtr,
         "830201009000",
         none,
         {"Lumvex"},
         "lumvex_1",
         1},
        {"Kamvo ATR, no answer", kPlain, kKamvoAtr, "", none, {}, "UnknownDevice", 1},
        {"Kamvo ATR, TLV longer than the answer",
         kPlain,
         kKamvoAtr,
         "830402009000",
         none,
         {},
         "UnknownDevice",
         1},
        {"Kamvo ATR but its last byte",
         kPlain,
         kKamvoAtrOtherEnd,
         "830202009000",
         none,
         {},
         "UnknownDevice",
         0},
        {"Zembra", kLumvex, kZembraAtr, "", none, {}, "DeviceNotFound", 0},
        {"OMNIKEY with a JaCarta",
         kOmnikey,
         kJaCartaAtr,
         "",
         umarv,
         {"UMarv2Key", "CryptoTokenEP2"},
         "jacarta_2",
         0},
        {"Feitian SCR301 with a JaCarta",
         kFeitian,
         kJaCartaAtr,
         "",
         umarv,
         {"UMarv2Key"},
         "constructor failure",
         0},
        {"READER in capitals", kCapitals, "", "", none, {"UMarv2Key"}, "umarv2key", 0},
        {"READER in capitals, unknown card",
         kCapitals,
         "",
         "",
         umarv,
         {"UMarv2Key"},
         "UnknownDevice",
         0},
    };
}

void prepare(cards::SimulatedCard& card, const Case& c) {
    if (*c.atr != '\0') {
        card.setAtr(utils::fromHex(c.atr));
    }
    if (*c.answer != '\0') {
        std::string answer = c.answer;
        std::erase(answer, ' ');
        card.on(cards::anyCommand(),
                [answer](const cards::CommandApdu&) { return utils::fromHex(answer); });
    }
}

// Detection on the card present in the reader, checked against the case.
void check(const Case& c, const std::string& reader, const cards::SimulatedCard& card) {
    testsupport::RecordingConstructors constructors;
    constructors.failing = c.failing;
    EXPECT_EQ(detect(reader), c.outcome);
    std::vector<std::string> calls;
    for (const auto& call : constructors.calls) {
        calls.emplace_back(className(call.deviceClass));
        EXPECT_EQ(call.readerName, reader);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(static_cast<int>(card.transcript().size()), c.commands);
}

// Every case, with the card answered in the process under a reader name as
// PC/SC gives it.
TEST(HardwareDetection, PicksTheDeviceClassByReaderNameChipDataAndAtr) {
    for (const auto& c : detectionCases()) {
        SCOPED_TRACE(c.name);
        const std::string reader = kFriendlyNames.at(c.reader) + " 00 00";
        cards::SimulatedCard card;
        prepare(card, c);
        const cards::InProcessCards readers({{reader, &card}});
        check(c, reader, card);
    }
}

// Every case over pcscd and vpcd, each reader named like the real one.
TEST(HardwareDetectionIntegration, PicksTheDeviceClassOfACardInAPcscReader) {
    cards::PcscdService& service = cards::PcscdService::instance(kFriendlyNames);
    for (const auto& c : detectionCases()) {
        SCOPED_TRACE(c.name);
        const uint16_t port = service.readers().at(c.reader).port;
        const std::string reader = service.readerName(port);
        cards::SimulatedCard card;
        prepare(card, c);
        cards::VpcdClient client(card, port);
        client.insert();
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader, true))
            << client.lastError() << " " << reader;
        card.clearTranscript();
        check(c, reader, card);
        client.remove();
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader, false));
    }
}

}  // namespace
