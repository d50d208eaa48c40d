#include "platform/registry/registry_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/testing/test_support.h"

namespace registry_file_test {

namespace {

using platform::registry::deleteValue;
using platform::registry::readString;
using platform::registry::registryFilePath;
using platform::registry::WriteError;
using platform::registry::writeString;
using testsupport::ScopedEnvironment;
using testsupport::ScopedHome;

constexpr const char* kKey = "Software\\QUOLT\\QUOLT Signer Host";

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(RegistryFileTest, FileLivesInTheConfigurationFolder) {
    ScopedHome home;
    EXPECT_EQ(registryFilePath(), home.home() + "/.config/quolt/registry.json");
    {
        ScopedEnvironment config("XDG_CONFIG_HOME", home.home() + "/cfg");
        EXPECT_EQ(registryFilePath(), home.home() + "/cfg/quolt/registry.json");
    }
    // The base-directory rules ignore a relative path.
    ScopedEnvironment relative("XDG_CONFIG_HOME", std::string("cfg"));
    EXPECT_EQ(registryFilePath(), home.home() + "/.config/quolt/registry.json");
}

TEST(RegistryFileTest, AnythingMissingIsNotSet) {
    ScopedHome home;
    EXPECT_EQ(readString(kKey, "Path"), std::nullopt);  // no file

    writeText(*registryFilePath(), R"({"Software\\Other": {"Path": "/x"},
        "Software\\QUOLT\\QUOLT Signer Host": {"Language": 1033, "Nested": {}}})");
    EXPECT_EQ(readString(kKey, "Path"), std::nullopt);              // no such value
    EXPECT_EQ(readString("Software\\None", "Path"), std::nullopt);  // no such key
    EXPECT_EQ(readString(kKey, "Language"), std::nullopt);          // not a string value
    EXPECT_EQ(readString(kKey, "Nested"), std::nullopt);
}

TEST(RegistryFileTest, WrittenValuesReadBackWithoutRegardToCase) {
    ScopedHome home;
    writeString(kKey, "Path", "/opt/Хост");
    writeString(kKey, "Language", "1033");
    writeString(kKey, "Empty", "");

    EXPECT_EQ(readString(kKey, "Path"), "/opt/Хост");
    EXPECT_EQ(readString("software\\quolt\\quolt signer host", "PATH"), "/opt/Хост");
    EXPECT_EQ(readString(kKey, "Empty"), "");  // present, empty

    // A write under another spelling updates the same value.
    writeString("SOFTWARE\\QUOLT\\QUOLT SIGNER HOST", "language", "1049");
    EXPECT_EQ(readString(kKey, "Language"), "1049");
    const std::string text = readText(*registryFilePath());
    EXPECT_EQ(text.find("1033"), std::string::npos);
    EXPECT_NE(text.find("\"Language\""), std::string::npos) << text;
}

TEST(RegistryFileTest, ReplacesTheFileAndLeavesNoTemporaryFile) {
    ScopedHome home;
    writeString(kKey, "Path", "/one");
    writeString(kKey, "Path", "/two");
    const auto folder = std::filesystem::path(*registryFilePath()).parent_path();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"registry.json", "registry.json.lock"}));
    EXPECT_EQ(readString(kKey, "Path"), "/two");
}

TEST(RegistryFileTest, MalformedFileIsNotSetAndNeverOverwritten) {
    const char* malformed[] = {"{\"Software\\\\QUOLT\\\\QUOLT Signer Host\": {\"Path\": ", "[1, 2]",
                               "", "\xff\xfe"};
    for (const char* text : malformed) {
        ScopedHome home;
        writeText(*registryFilePath(), text);
        EXPECT_EQ(readString(kKey, "Path"), std::nullopt) << text;
        EXPECT_THROW(writeString(kKey, "Path", "/x"), WriteError) << text;
        EXPECT_THROW(deleteValue(kKey, "Path"), WriteError) << text;
        EXPECT_EQ(readText(*registryFilePath()), text);
    }
}

TEST(RegistryFileTest, KeyThatIsNotAnObjectIsLeftAlone) {
    ScopedHome home;
    const std::string text = R"({"Software\\QUOLT\\QUOLT Signer Host": "odd"})";
    writeText(*registryFilePath(), text);
    EXPECT_THROW(writeString(kKey, "Path", "/x"), WriteError);
    EXPECT_EQ(readText(*registryFilePath()), text);
}

TEST(RegistryFileTest, ValueThatIsNotUtf8IsRefused) {
    ScopedHome home;
    writeString(kKey, "Path", "/kept");
    EXPECT_THROW(writeString(kKey, "Path", "\xc0\xaf"), WriteError);
    EXPECT_EQ(readString(kKey, "Path"), "/kept");
}

TEST(RegistryFileTest, DeleteRemovesTheValueAndAnEmptyKey) {
    ScopedHome home;
    writeString(kKey, "Path", "/x");
    writeString(kKey, "Language", "1033");
    deleteValue(kKey, "PATH");
    EXPECT_EQ(readString(kKey, "Path"), std::nullopt);
    EXPECT_EQ(readString(kKey, "Language"), "1033");
    deleteValue(kKey, "Language");
    deleteValue(kKey, "Language");  // not set: no error
    EXPECT_EQ(readText(*registryFilePath()).find("QUOLT"), std::string::npos);
}

TEST(RegistryFileTest, ConcurrentWritersLoseNoValue) {
    ScopedHome home;
    constexpr int kWriters = 8;
    constexpr int kValuesEach = 10;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            for (int v = 0; v < kValuesEach; ++v) {
                writeString(kKey, "v" + std::to_string(w) + "_" + std::to_string(v),
                            std::to_string(w * 100 + v));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    for (int w = 0; w < kWriters; ++w) {
        for (int v = 0; v < kValuesEach; ++v) {
            EXPECT_EQ(readString(kKey, "v" + std::to_string(w) + "_" + std::to_string(v)),
                      std::to_string(w * 100 + v));
        }
    }
}

}  // namespace

// Values are read afresh on every call; an unchanged file may be reused, a
// replaced one never.
TEST(RegistryFileTest, ReplacedFileIsSeenEvenWithTheOldSizeAndChangeTime) {
    ScopedHome home;
    const std::string path = *registryFilePath();
    writeString(kKey, "Language", "1033");
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    const timespec old[2] = {{now.tv_sec - 60, 5}, {now.tv_sec - 60, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    EXPECT_EQ(readString(kKey, "Language"), "1033");

    // Another writer: a new file of the same size renamed over the old one.
    const std::string text = readText(path);
    const std::string changed = std::string(text).replace(text.find("1033"), 4, "1049");
    writeText(path + ".new", changed);
    ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), old, 0), 0);
    std::filesystem::rename(path + ".new", path);
    EXPECT_EQ(readString(kKey, "Language"), "1049");

    // Rewritten in place just now: a fresh change time is never trusted.
    EXPECT_EQ(readString(kKey, "Language"), "1049");
    writeText(path, std::string(changed).replace(changed.find("1049"), 4, "1058"));
    EXPECT_EQ(readString(kKey, "Language"), "1058");

    // Our own write.
    writeString(kKey, "Language", "1058");
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    EXPECT_EQ(readString(kKey, "Language"), "1058");
    writeString(kKey, "Language", "1033");
    EXPECT_EQ(readString(kKey, "Language"), "1033");

    std::filesystem::remove(path);
    EXPECT_EQ(readString(kKey, "Language"), std::nullopt);
}

namespace {

TEST(RegistryFileTest, ExistingOnlyWritesNeverCreateAKey) {
    ScopedHome home;
    constexpr const char* kUninstall =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QUOLT Signer Host";
    EXPECT_FALSE(platform::registry::keyExists(kUninstall));
    EXPECT_FALSE(writeString(kUninstall, "DisplayVersion", "8.24.2",
                             platform::registry::KeyCreation::ExistingOnly));
    EXPECT_FALSE(platform::registry::keyExists(kUninstall));
    EXPECT_EQ(readString(kUninstall, "DisplayVersion"), std::nullopt);

    writeString(kUninstall, "DisplayName", "QUOLT Signer");
    EXPECT_TRUE(
        platform::registry::keyExists("software\\microsoft\\windows\\currentversion\\"
                                      "uninstall\\quolt signer host"));
    EXPECT_TRUE(writeString(kUninstall, "DisplayVersion", "8.24.2",
                            platform::registry::KeyCreation::ExistingOnly));
    EXPECT_EQ(readString(kUninstall, "DisplayVersion"), "8.24.2");
}

TEST(RegistryFileTest, BinaryValuesReadBackAndAreNotStrings) {
    ScopedHome home;
    constexpr const char* kInternet =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    const std::vector<uint8_t> settings{0x46, 0x00, 0x00, 0x00, 0xFF, 0x0A};
    EXPECT_TRUE(platform::registry::writeBinary(kInternet, "DefaultConnectionSettings", settings));
    EXPECT_EQ(platform::registry::readBinary(kInternet, "DefaultConnectionSettings"), settings);
    EXPECT_EQ(readString(kInternet, "DefaultConnectionSettings"), std::nullopt);

    writeString(kInternet, "ProxyOverride", "<local>");
    EXPECT_EQ(platform::registry::readBinary(kInternet, "ProxyOverride"), std::nullopt);
    // Hex that is not hex is not a value.
    writeText(*registryFilePath(), R"({"K": {"B": {"hex": "0G"}, "C": {"hex": "ABC"}}})");
    EXPECT_EQ(platform::registry::readBinary("K", "B"), std::nullopt);
    EXPECT_EQ(platform::registry::readBinary("K", "C"), std::nullopt);
    const std::vector<uint8_t> empty;
    EXPECT_TRUE(platform::registry::writeBinary("K", "E", empty));
    EXPECT_EQ(platform::registry::readBinary("K", "E"), empty);
}

}  // namespace

}  // namespace registry_file_test
