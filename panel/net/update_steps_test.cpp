/*
 * Checks the update helpers with tables of inputs and expected results, without a network. The
 * size test depends on the catalogue language it sets, and the server test on the registry value
 * it writes.
 */
#include "panel/net/update_steps.h"

#include <gtest/gtest.h>

#include "common/host_settings.h"
#include "panel/widgets/panel_messages.h"
#include "platform/registry/registry_file.h"
#include "tests/support/test_support.h"

namespace update_steps_test {

namespace {

TEST(UpdateVersion, ComparesNumbersNotTexts) {
    const LibraryVersion installed{2, 8, 24, 2};
    const std::pair<const char*, bool> cases[] = {
        {"2.8.24.2", false},   {"2.8.25", true},   {"2.9", true}, {"2.8.24.10", true},
        {"1.99.99.99", false}, {"version", false}, {"", false},
    };
    for (const auto& [text, newer] : cases) {
        EXPECT_EQ(isNewerThan(parseLibraryVersion(text), installed), newer) << text;
    }
    const LibraryVersion nine = parseLibraryVersion("2.9");
    EXPECT_EQ(nine.major, 2);
    EXPECT_EQ(nine.minor, 9);
    EXPECT_EQ(nine.patch, 0);
    EXPECT_EQ(nine.build, 0);
    EXPECT_TRUE(isNewerThan(parseLibraryVersion("4000000000"), parseLibraryVersion("5")));
}

TEST(UpdateSizes, KilobytesThenMegabytesWithThreeDigits) {
    setPanelCatalogLanguage(kLanguageEnglish);
    // 1048576 bytes are exactly 1024 KB, which is not above the limit and stays in KB; 1049600 are
    // 1025 KB and become 1.00098 MB, cut to "1 MB" by three digits.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 KB"},       {1536, "1.5 KB"}, {5000000, "4.77 MB"}, {1048576, "1.02e+03 KB"},
        {1049600, "1 MB"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(sizeText(bytes), expected) << bytes;
    }
    // The unit is looked up on each call, so the next text follows the new language.
    setPanelCatalogLanguage(kLanguageRussian);
    EXPECT_EQ(sizeText(1536), "1.5 Кб");
}

TEST(UpdateProgress, TheBarMovesByMoreThanSevenPoints) {
    ProgressSteps steps;
    struct Case {
        uint64_t total, now;
        std::optional<int> moveTo;
        bool done;
    };
    // One object runs through all the rows, so their order matters: 45 is 5 points from 40, and 48
    // is 8 points from 40, not 3 from 45.
    const Case cases[] = {
        {0, 0, std::nullopt, false},    {0, 500, std::nullopt, false}, {100, 40, 40, false},
        {100, 45, std::nullopt, false}, {100, 48, 48, false},          {1000, 999, 99, false},
        {100, 100, std::nullopt, true},
    };
    for (const Case& c : cases) {
        const auto step = steps.advance(c.total, c.now);
        EXPECT_EQ(step.moveTo, c.moveTo) << c.now << "/" << c.total;
        EXPECT_EQ(step.done, c.done) << c.now << "/" << c.total;
    }
}

TEST(UpdateServerSetting, RegistryValueElseTheMakersHost) {
    testsupport::ScopedHome home;
    // Read before the value is written, since the written value would replace the fallback.
    const UpdateServer fallback = updateServer();
    EXPECT_FALSE(fallback.host.empty());
    EXPECT_EQ(fallback.port, 443);
    platform::registry::writeString(kHostSettingsKey, "UpdateServer", "127.0.0.1:8443");
    const UpdateServer local = updateServer();
    EXPECT_EQ(local.host, "127.0.0.1");
    EXPECT_EQ(local.port, 8443);
}

}  // namespace

}  // namespace update_steps_test
