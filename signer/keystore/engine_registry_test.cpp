#include "signer/keystore/engine_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

namespace engine_registry_test {

namespace {

using ::testing::HasSubstr;

// A program that never registered its device families would otherwise answer
// every CSP and PKCS#11 type as unknown; it must stop at the first look-up and
// say what it forgot. Once complete, an unregistered type is unknown again.
TEST(EngineRegistry, LookUpBeforeRegistrationIsCompleteNamesTheMissingCall) {
    EngineRegistry registry;
    registry.addDigestEngine([](std::string_view type) { return type == "kamvo"; },
                             [](std::string_view) { return nullptr; });
    registry.addVerifySignEngine([](std::string_view type) { return type == "kamvo"; },
                                 [](std::string_view) { return nullptr; });
    registry.addFileKeyStore(7, [](const std::string&, bool) { return nullptr; });

    try {
        registry.findDigestEngine("kamvo");
        FAIL() << "found before registration was complete";
    } catch (const EngineRegistrationMissing& e) {
        EXPECT_THAT(e.what(), HasSubstr("registerDeviceFamilies()"));
    }
    EXPECT_THROW(registry.findVerifySignEngine("kamvo"), EngineRegistrationMissing);
    EXPECT_THROW(registry.findFileKeyStore(7), EngineRegistrationMissing);

    registry.markComplete();
    EXPECT_NE(registry.findDigestEngine("kamvo"), nullptr);
    EXPECT_NE(registry.findVerifySignEngine("kamvo"), nullptr);
    EXPECT_NE(registry.findFileKeyStore(7), nullptr);
    EXPECT_EQ(registry.findDigestEngine("cryptopro"), nullptr);
    EXPECT_EQ(registry.findVerifySignEngine("cryptopro"), nullptr);
    EXPECT_EQ(registry.findFileKeyStore(1), nullptr);
}

}  // namespace

}  // namespace engine_registry_test
