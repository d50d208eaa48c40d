/*
 * Checks the section builders against exact report text, with fake sources standing in for the
 * package system and the resolver, while a few cases ask the real machine. Tests that compare
 * catalogue wording share a fixture, because the catalogue language is global state that has to be
 * set before a text is built and put back afterwards. The plain string helpers and the real
 * resolver need no catalogue and run without it.
 */
#include "panel/diagnostics/environment_sections.h"

#include <gtest/gtest.h>

#include "panel/widgets/panel_messages.h"
#include "platform/process/tcp_connections.h"
#include "tests/panel/support/fake_sources.h"

namespace diagnostics {

namespace environment_sections_test {

namespace {

// The expected texts are English, so each test starts in that language. TearDown sets Russian
// again even after a test that switched the language midway, which keeps the tests independent of
// their order.
class EnvironmentSectionsTest : public ::testing::Test {
protected:
    void SetUp() override { setPanelCatalogLanguage(kLanguageEnglish); }
    void TearDown() override { setPanelCatalogLanguage(kLanguageRussian); }
};

TEST_F(EnvironmentSectionsTest, BrowsersFromPackagesThenProgramsWithTheDefaultMarked) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> installed;
        std::map<std::string, std::string> programs;
        std::optional<std::string> defaultEntry;
        std::string expected;
    };
    // The second case offers Firefox both as a package and as a program, and the package version
    // must win. Yandex comes from its program, whose output already starts with the name, hence
    // "Yandex Yandex 23.11". In the third case Chrome is the default but has no version, so it
    // gets no line and Firefox stays unmarked.
    const Case cases[] = {
        {"nothing installed", {}, {}, "firefox-esr.desktop", "Browsers:"},
        {"package before program, default by desktop file",
         {{"firefox-esr", "115.5.0esr-1"}, {"opera-stable", "105.0.4970.21"}},
         {{"firefox", "Mozilla Firefox 115.5.0esr"}, {"yandex-browser", "Yandex 23.11"}},
         "firefox-esr.desktop",
         "Browsers:\n    Firefox (default) 115.5.0esr-1\n    Opera 105.0.4970.21\n"
         "    Yandex Yandex 23.11"},
        {"the default without a version marks nothing",
         {{"firefox", "120.0"}},
         {},
         "google-chrome.desktop",
         "Browsers:\n    Firefox 120.0"},
        {"no default browser",
         {{"google-chrome-stable", "120.0.6099.71-1"},
          {"microsoft-edge-stable", "120.0.2210.61-1"}},
         {{"atom", "Atom    : 1.60.0"}},
         std::nullopt,
         "Browsers:\n    Atom Atom    : 1.60.0\n    Chrome 120.0.6099.71-1\n"
         "    Microsoft Edge 120.0.2210.61-1"},
        {"an unknown default browser",
         {{"firefox-esr", "115"}},
         {},
         "chromium.desktop",
         "Browsers:\n    Firefox 115"},
    };
    for (const Case& c : cases) {
        FakePackageSource packages;
        packages.installed = c.installed;
        packages.programs = c.programs;
        packages.defaultEntry = c.defaultEntry;
        EXPECT_EQ(browsersSection(packages), c.expected) << c.name;
    }
}

TEST_F(EnvironmentSectionsTest, DefaultBrowserIsTheFirstNameWhoseFragmentMatches) {
    // "atom-firefox.desktop" contains two fragments; Atom is expected because it stands earlier in
    // the browser table. Epiphany matches no fragment and gives no name.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"google-chrome.desktop", "Chrome"},
        {"microsoft-edge.desktop", "Microsoft Edge"},
        {"firefox.desktop", "Firefox"},
        {"opera.desktop", "Opera"},
        {"yandex-browser.desktop", "Yandex"},
        {"atom-firefox.desktop", "Atom"},
        {"org.gnome.Epiphany.desktop", std::nullopt},
    };
    for (const auto& [entry, expected] : cases) {
        FakePackageSource packages;
        packages.defaultEntry = entry;
        EXPECT_EQ(defaultBrowser(packages), expected) << entry;
    }
}

TEST_F(EnvironmentSectionsTest, OsLineFromOsRelease) {
    // PRETTY_NAME comes before NAME here and ends in the same letters, so the key has to be
    // matched whole.
    const OsVersion debian = parseOsRelease(
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\nID=debian\n",
        64);
    EXPECT_EQ(debian, (OsVersion{"Debian GNU/Linux", "12", 64}));
    EXPECT_EQ(osSection(debian), "OS info: Debian GNU/Linux 12 x64");
    // After C++ escaping the value reads 'Alt \"Linux\"': the outer single quotes go first, then
    // the backslashes. VERSION_ID is unquoted and has no line break after it, and must still be
    // read.
    EXPECT_EQ(osSection(parseOsRelease("NAME='Alt \\\"Linux\\\"'\nVERSION_ID=10.1", 32)),
              "OS info: Alt \"Linux\" 10.1 x32");
    setPanelCatalogLanguage(kLanguageRussian);
    EXPECT_EQ(osSection(debian), "Информация о системе: Debian GNU/Linux 12 x64");
    // This machine's own line names something.
    EXPECT_FALSE(currentOsVersion().name.empty());
}

TEST_F(EnvironmentSectionsTest, DomainSectionForAResolvableAndAnUnresolvableName) {
    FakeInformationSources sources;
    // Two addresses show that the separator comes before the first item as well as between items:
    // the template supplies the first one, joinTexts the other.
    EXPECT_EQ(domainNameSection(sources, "127.0.0.1"),
              "Domain name 127.0.0.1 is available from:\n    127.0.0.1\n    127.0.0.2");
    // From here the fake's lookup fails, and the section must report that in words instead of
    // passing the exception on.
    sources.resolveFails = true;
    EXPECT_EQ(domainNameSection(sources, "127.0.0.1"), "Domain name 127.0.0.1 is not available");
    setPanelCatalogLanguage(kLanguageRussian);
    EXPECT_EQ(domainNameSection(sources, "127.0.0.1"), "Доменное имя 127.0.0.1 не доступно");
}

TEST(ResolveIpv4Addresses, AnswersEachAddressOnceAndThrowsForNoName) {
    // A numeric address needs no name server, so the result does not depend on the network. The
    // single entry also guards the socket type hint against duplicates.
    EXPECT_EQ(resolveIpv4Addresses("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_THROW(resolveIpv4Addresses(""), detector::InternalError);
}

TEST(StripLocalBypass, RemovesOnlyATrailingMarker) {
    // The cases cover a marker that is the whole text, one at the front that must stay, and inputs
    // shorter than the marker, where subtracting its length would go below zero.
    const std::pair<const char*, const char*> cases[] = {
        {"*.corp;<local>", "*.corp;"},
        {"<local>", ""},
        {"*.corp;local", "*.corp;local"},
        {"<loc>", "<loc>"},
        {"", ""},
        {"<local>;*.corp", "<local>;*.corp"},
    };
    for (const auto& [bypass, expected] : cases) {
        EXPECT_EQ(stripLocalBypass(bypass), expected) << bypass;
    }
}

TEST(FormatArguments, ReplacesInTurnAndEndsOnArgumentsThatHoldPlaceholders) {
    EXPECT_EQ(formatArguments("%1-%2-%1", {"a", "b"}), "a-b-a");
    // The first pass turns "%1 %2" into "%2 %2", and the second replaces both with x.
    EXPECT_EQ(formatArguments("%1 %2", {"%2", "x"}), "x x");
    // The inserted text is 11 characters long and ends in its own placeholder; the next search
    // starts at position 11, finds nothing and ends.
    EXPECT_EQ(formatArguments("%4", {"", "", "", "http://h/%4"}), "http://h/%4");
}

}  // namespace

}  // namespace environment_sections_test
}  // namespace diagnostics
