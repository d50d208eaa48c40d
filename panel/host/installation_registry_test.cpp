/*
 * Checks the version and language values by writing registry values, calling the function under
 * test and reading them back. A table covers the states the uninstall entry can be in, with the
 * message expected for each. The language cases share one registry, so what one case writes is
 * what the next one starts from.
 */
#include "panel/host/installation_registry.h"

#include <gtest/gtest.h>

#include "tests/panel/support/installed_host_fixture.h"
#include "tests/panel/support/scripted_backend.h"

namespace installation_registry_test {

namespace {

// Its full text is "8.24.2" and its two-number form "8.24"; one of the four numbers does not show.
constexpr LibraryVersion kVersion{2, 8, 24, 2};

TEST(InstallationRegistry, DisplayVersionFollowsTheLibrary) {
    const struct {
        const char* name;
        bool keyExists;
        std::optional<std::string> stored;
        std::optional<std::string> after;
        bool notice;
    } cases[] = {
        {"no key: nothing is made", false, std::nullopt, std::nullopt, false},
        {"no value: written silently", true, std::nullopt, "8.24.2", false},
        {"same version", true, "8.24.2", "8.24.2", false},
        {"two-number form", true, "8.24", "8.24", false},
        {"older version", true, "8.23.1", "8.24.2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panelhost::HostFolder host;
        // Another value brings the key into being without a DisplayVersion, which sets the "no
        // value" case apart from the "no key" case.
        if (c.keyExists) {
            platform::registry::writeString(kUninstallKey, "DisplayName", "QUOLT Signer");
        }
        if (c.stored) {
            platform::registry::writeString(kUninstallKey, kDisplayVersionValue, *c.stored);
        }
        ScriptedDesktop desktop;
        saveDisplayVersion(kVersion, desktop);
        EXPECT_EQ(platform::registry::readString(kUninstallKey, kDisplayVersionValue), c.after);
        // The key must be there afterwards only if it was there before: saving a version may not
        // create an uninstall entry.
        EXPECT_EQ(platform::registry::keyExists(kUninstallKey), c.keyExists);
        const auto messages = desktop.messages();
        // This has to be an ASSERT, since messages[0] is read below when a notice is expected.
        ASSERT_EQ(messages.size(), c.notice ? 1u : 0u);
        if (c.notice) {
            EXPECT_EQ(messages[0].kind, MessageKind::Information);
            EXPECT_NE(messages[0].text.find("QUOLT Signer: 8.24.2"), std::string::npos)
                << messages[0].text;
        }
        EXPECT_NE(host.errorLog().find("version: 8.24.2"), std::string::npos);
    }
    panelhost::HostFolder host;
    platform::registry::writeString(kUninstallKey, kDisplayVersionValue, "1.0.0");
    ScriptedDesktop desktop;
    saveDisplayVersion(LibraryVersion{0, 0, 0, 0}, desktop);
    EXPECT_EQ(platform::registry::readString(kUninstallKey, kDisplayVersionValue), "1.0.0");
    EXPECT_NE(host.errorLog().find("version: -"), std::string::npos);
}

TEST(InstallationRegistry, ChangeLanguageWritesTheCodeAndAlwaysRefreshes) {
    // Index 5 is no known language, so the "1058" written by the case before it has to remain.
    const std::pair<int, std::optional<std::string>> cases[] = {
        {0, "1049"}, {1, "1033"}, {2, "1058"}, {5, "1058"}};
    panelhost::HostFolder host;  // its "Path" makes the key exist
    platform::registry::writeString(kHostSettingsKey, kHostLanguageValue, "1049");
    for (const auto& [index, code] : cases) {
        int refreshes = 0;
        changeLanguage(index, [&] {
            ++refreshes;
            // The throw must stay inside changeLanguage, and the count shows that the refresh ran
            // even for the unknown index.
            throw std::runtime_error("library not loaded");
        });
        EXPECT_EQ(platform::registry::readString(kHostSettingsKey, kHostLanguageValue), code)
            << index;
        EXPECT_EQ(refreshes, 1);
        if (index <= 2) {
            EXPECT_EQ(currentLanguage(), index);
        }
    }
}

TEST(InstallationRegistry, ChangeLanguageMakesTheKeyItLacks) {
    testsupport::ScopedHome home;
    // The value has to be absent at first, or the read after the call would not prove that the key
    // was made.
    ASSERT_FALSE(platform::registry::readString(kHostSettingsKey, kHostLanguageValue));
    changeLanguage(1, [] {});
    EXPECT_EQ(platform::registry::readString(kHostSettingsKey, kHostLanguageValue), "1033");
}

}  // namespace

}  // namespace installation_registry_test
