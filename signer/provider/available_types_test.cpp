// What the machine's key-store sources find: device types through the
// readers (cards answered in the process), the software store, and the
// CSPs and vendor libraries that are not installed here.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/hex.h"
#include "signer/provider/key_store_sources.h"
#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/detection_test_support.h"
#include "tests/cards/in_process_cards.h"
#include "tests/cards/simulated_card.h"
#include "tests/cards/zembra_card.h"

namespace available_types_test {

namespace {

// Chip data of a Rutoken ECP 2.0 of no model of its own.
void answerAsRutoken2(cards::SimulatedCard& card) {
    card.answer("00CA0189",
                "004000001802000000000000"
                "9000");
}

// Crypto-COM is offered where its library is installed; these cases are about
// the rest.
std::vector<std::string> withoutCryptoCom(std::vector<std::string> types) {
    std::erase_if(types, [](const std::string& type) { return crypto::isCryptoComType(type); });
    return types;
}

TEST(AvailableTypes, ListsEachDeviceTypeOnceBesideTheSoftwareStore) {
    testsupport::RecordingConstructors constructors;
    constructors.failing = {DeviceClass::ZembraCcom};
    cards::SimulatedCard first;
    cards::SimulatedCard second;
    cards::SimulatedCard plain;
    answerAsRutoken2(first);
    answerAsRutoken2(second);
    const auto sources = machineKeyStoreSources();

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, cards::VirtualCard*>> readers;
        std::vector<std::string> filter;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"nothing present", {}, {}, {"std"}},
        {"empty reader and unknown card",
         {{"Virtual PCD 00 00", nullptr}, {"Virtual PCD 01 00", &plain}},
         {},
         {"std"}},
        {"two Rutoken 2.0",
         {{"Aktiv Rutoken ECP 00 00", &first}, {"Aktiv Rutoken ECP 01 00", &second}},
         {},
         {"rutoken_2", "std"}},
        {"filter keeps what is there",
         {{"Aktiv Rutoken ECP 00 00", &first}},
         {"rutoken_2", "ccom35"},
         {"rutoken_2"}},
        {"filter adds nothing", {}, {"rutoken_2"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cards::InProcessCards readers(c.readers);
        EXPECT_EQ(withoutCryptoCom(sources->available(c.filter)), c.expected);
    }
}

TEST(AvailableTypes, AZembraCardIsOfferedOnlyOnceItsDeviceCanBeMade) {
    const auto sources = machineKeyStoreSources();
    {
        // Detection refuses it, and a device that answers nothing is none.
        cards::SimulatedCard silent(utils::fromHex("3B9B96018031016100730021508100AB"));
        const cards::InProcessCards readers({{"Virtual PCD 00 00", &silent}});
        EXPECT_EQ(withoutCryptoCom(sources->available({})), std::vector<std::string>{"std"});
        EXPECT_THROW(sources->zembraDevice("Virtual PCD 00 00"), std::exception);
    }
    cards::ZembraCard zembra;
    const cards::InProcessCards readers({{"Virtual PCD 00 00", &zembra}});
    EXPECT_EQ(withoutCryptoCom(sources->available({})), (std::vector<std::string>{"qzm", "std"}));
    EXPECT_EQ(sources->zembraDevice("Virtual PCD 00 00")->id(), "19-08-87-43");
}

TEST(AvailableTypes, VersionsAndContainersOfWhatIsNotThere) {
    const auto sources = machineKeyStoreSources();
    EXPECT_EQ(sources->version("std", {}), "null");
    EXPECT_THROW(sources->version("rutoken_2", {}), DeviceNotFound);
    EXPECT_THROW(sources->version("qzm", {}), DeviceNotFound);
    const KeyStoreSources::OpenStores open{
        {"a", std::make_shared<testsupport::FakeDevice>(
                  "a", testsupport::deviceInfoOf(DeviceClass::RuToken3220))}};
    EXPECT_EQ(sources->version("rutoken_3220", open), "502");

    EXPECT_THROW(sources->containers(1), FunctionNotImplemented);
    EXPECT_THROW(sources->containers(2), CryptoProCSPLoadError);
    EXPECT_THROW(sources->containers(4), SignalComCSPLoadError);
    EXPECT_THROW(sources->containers(8), ViPNetCSPLoadError);
    EXPECT_THROW(sources->version("cryptopro", {}), CryptoProCSPLoadError);
    // No MESSAGE-PRO library beside this program or on the system's path.
    EXPECT_THROW(sources->version("messagepro", {}), mespro::LoadError);
    EXPECT_THROW(sources->openMessageProContainer("/pse", false), mespro::LoadError);
    EXPECT_THROW(sources->openMessageProContainer("/pse", false), mespro::LoadError);
}

}  // namespace

}  // namespace available_types_test
