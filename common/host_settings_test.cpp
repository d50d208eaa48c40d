/*
 * Checks how the host folder and the interface language are read from the current user's registry.
 * Each test runs in a temporary home and writes its values through the platform registry, then
 * reads them back through the functions under test. The folder rules are checked on the uncached
 * lookup; the cached one has its own test, because its answer outlives a registry change.
 */
#include "common/host_settings.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/registry_values.h"
#include "platform/registry/registry_file.h"
#include "tests/support/host_folder_probe.h"
#include "tests/support/test_support.h"

namespace host_settings_test {

namespace {

using testsupport::ScopedEnvironment;
using testsupport::ScopedHome;

class HostSettingsTest : public ::testing::Test {
protected:
    // The cache belongs to the process, not to the fixture, so a folder kept by an earlier test
    // would answer here. home_ is built before SetUp and destroyed after TearDown, so both calls
    // run while the scoped home is in place.
    void SetUp() override { testsupport::HostFolderProbe::forget(); }
    void TearDown() override { testsupport::HostFolderProbe::forget(); }

    void setValue(const char* name, const std::string& value) {
        platform::registry::writeString(kHostSettingsKey, name, value);
    }

    ScopedHome home_;
};

TEST_F(HostSettingsTest, RegistryReadersGiveTheTextWithItsNul) {
    EXPECT_EQ(readRegistryValue(RegistryRoot::CurrentUser, kHostSettingsKey, "Path"), std::nullopt);
    EXPECT_EQ(readRegistryString(RegistryRoot::CurrentUser, kHostSettingsKey, "Path"),
              std::nullopt);

    setValue("Path", "/opt/Хост");
    setValue("Empty", "");
    const std::string path = "/opt/Хост";
    Bytes expected(path.begin(), path.end());
    // The raw reader hands back the terminating NUL and the string reader drops it. That is how an
    // empty value (one zero byte, or "") stays distinct from a missing one (nullopt).
    expected.push_back(0);
    EXPECT_EQ(readRegistryValue(RegistryRoot::CurrentUser, kHostSettingsKey, "Path"), expected);
    EXPECT_EQ(readRegistryString(RegistryRoot::CurrentUser, kHostSettingsKey, "Path"), path);
    EXPECT_EQ(readRegistryValue(RegistryRoot::CurrentUser, kHostSettingsKey, "Empty"), Bytes{0});
    EXPECT_EQ(readRegistryString(RegistryRoot::CurrentUser, kHostSettingsKey, "Empty"), "");
    EXPECT_EQ(readRegistryString(RegistryRoot::CurrentUser, "Software\\None", "Path"),
              std::nullopt);
}

TEST_F(HostSettingsTest, HostFolderFromTheRegistryOrTheDefault) {
    const std::string defaultFolder = home_.home() + "/.local/share/QUOLT/QUOLT Signer Host";
    EXPECT_EQ(detail::findHostFolder(), defaultFolder);  // nothing set

    setValue("Path", "");
    EXPECT_EQ(detail::findHostFolder(), defaultFolder);  // empty counts as not set

    setValue("Path", "/srv/qsh");
    EXPECT_EQ(detail::findHostFolder(), "/srv/qsh");

    ScopedEnvironment data("XDG_DATA_HOME", home_.home() + "/data");
    // "Path" still holds "/srv/qsh" and would win over the default, so it must go before the new
    // data folder can show.
    platform::registry::deleteValue(kHostSettingsKey, "Path");
    EXPECT_EQ(detail::findHostFolder(), home_.home() + "/data/QUOLT/QUOLT Signer Host");
}

TEST_F(HostSettingsTest, HostFolderIsKeptForTheProcess) {
    setValue("Path", "/first");
    std::vector<std::thread> callers;
    // Sized before the threads start, so the vector never reallocates under them. Each thread
    // writes only its own element and the results are read after the joins, so no lock is needed.
    std::vector<std::string> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        callers.emplace_back([&seen, i] { seen[i] = getHostFolder(); });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    for (const auto& folder : seen) {
        EXPECT_EQ(folder, "/first");
    }
    setValue("Path", "/second");
    // The registry already says "/second", but the cached folder still answers until forget()
    // clears it.
    EXPECT_EQ(getHostFolder(), "/first");
    testsupport::HostFolderProbe::forget();
    EXPECT_EQ(getHostFolder(), "/second");
}

TEST_F(HostSettingsTest, RelativeDataHomeIsIgnored) {
    // A relative path is passed over and the default under the home is used, as if the variable
    // were not set.
    ScopedEnvironment data("XDG_DATA_HOME", std::string("relative"));
    EXPECT_EQ(detail::findHostFolder(), home_.home() + "/.local/share/QUOLT/QUOLT Signer Host");
}

TEST_F(HostSettingsTest, UiLanguageTable) {
    EXPECT_EQ(getUiLanguage(), 0);  // not set
    // The text must match exactly: "1033" gives 1, but with a space before or after it falls back
    // to 0. No forget() is needed between the cases, since the language is not cached.
    const std::pair<const char*, int> cases[] = {
        {"1033", 1},  {"1049", 0}, {"1058", 2}, {"1033 ", 0},
        {" 1033", 0}, {"en", 0},   {"", 0},     {"0", 0},
    };
    for (const auto& [value, index] : cases) {
        setValue("Language", value);
        EXPECT_EQ(getUiLanguage(), index) << '"' << value << '"';
    }
}

}  // namespace

}  // namespace host_settings_test
