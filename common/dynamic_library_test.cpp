#include "common/dynamic_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/message_catalog.h"
#include "tests/support/test_support.h"

namespace dynamic_library_test {

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kPluginFolder = QUOLT_TEST_PLUGIN_DIR;
const std::string kPluginFile = kPluginFolder + "/libquolt_test_plugin.so";

using AnswerFunction = int (*)();

int callAnswer(const DynamicLibrary& library) {
    return reinterpret_cast<AnswerFunction>(library.getFunction("quolt_test_plugin_answer"))();
}

class DynamicLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { baseMessages.setLanguage(kLanguageEnglish); }
    void TearDown() override { baseMessages.setLanguage(kLanguageRussian); }
};

TEST_F(DynamicLibraryTest, LoadsByStemOrSystemNameFromTheFolder) {
    for (const char* name :
         {"quolt_test_plugin", "quolt_test_plugin.dll", "QUOLT_TEST_PLUGIN.DLL"}) {
        SCOPED_TRACE(name);
        if (std::string(name) == "QUOLT_TEST_PLUGIN.DLL") {
            // Linux file names keep their case; only the extension is dropped.
            EXPECT_THROW(DynamicLibrary(name, kPluginFolder), LoadLibraryError);
            continue;
        }
        DynamicLibrary library(name, kPluginFolder);
        EXPECT_EQ(library.name(), name);
        EXPECT_EQ(callAnswer(library), 42);
        EXPECT_EQ(library.modulePath("quolt_test_plugin_answer"), kPluginFile);
    }
}

TEST_F(DynamicLibraryTest, LoadsAPathAsItStandsAndANameWithoutPrefix) {
    DynamicLibrary byPath(kPluginFile);
    EXPECT_EQ(callAnswer(byPath), 42);

    // "X.so" is the second choice after "libX.so".
    testsupport::TemporaryFolder folder;
    fs::copy_file(kPluginFile, folder / "vendor.so");
    DynamicLibrary vendor("vendor.dll", folder.path());
    EXPECT_EQ(callAnswer(vendor), 42);
    EXPECT_EQ(vendor.modulePath("any"), folder / "vendor.so");
}

TEST_F(DynamicLibraryTest, CandidatePaths) {
    using V = std::vector<std::string>;
    EXPECT_EQ(DynamicLibrary::candidatePaths("nd.dll", "/host"),
              (V{"/host/libnd.so", "/host/nd.so", "libnd.so", "nd.so"}));
    EXPECT_EQ(DynamicLibrary::candidatePaths("ccom", ""), (V{"libccom.so", "ccom.so"}));
    EXPECT_EQ(DynamicLibrary::candidatePaths("libsofthsm2.so", ""), (V{"libsofthsm2.so"}));
    EXPECT_EQ(DynamicLibrary::candidatePaths("libp11.so.3", "/f"),
              (V{"/f/libp11.so.3", "libp11.so.3"}));
    EXPECT_EQ(DynamicLibrary::candidatePaths("./x.dll", "/f"), (V{"./x.dll"}));
    EXPECT_EQ(DynamicLibrary::fileName("ccom"), "libccom.so");
}

TEST_F(DynamicLibraryTest, MissingLibraryNamesItInTheMessage) {
    try {
        DynamicLibrary library("no_such_library_qs.dll", kPluginFolder);
        FAIL() << "loaded";
    } catch (const LoadLibraryError& e) {
        EXPECT_STREQ(e.what(), "Error reading library \"no_such_library_qs.dll\"");
    }
    baseMessages.setLanguage(kLanguageRussian);
    try {
        DynamicLibrary library("/nowhere/библиотека.so");
        FAIL() << "loaded";
    } catch (const LoadLibraryError& e) {
        EXPECT_STREQ(e.what(), "Ошибка загрузки библиотеки \"/nowhere/библиотека.so\"");
    }
}

// The message is the same whatever went wrong; the loader's text says what
// did: a file that is there but no library is not a missing file.
TEST_F(DynamicLibraryTest, KeepsTheLoadersReasonBesideTheMessage) {
    testsupport::TemporaryFolder folder;
    std::ofstream(folder / "libbroken.so") << std::string(256, 'x');
    try {
        DynamicLibrary library("broken", folder.path());
        FAIL() << "loaded";
    } catch (const LoadLibraryError& e) {
        EXPECT_STREQ(e.what(), "Error reading library \"broken\"");
        EXPECT_THAT(e.reason(),
                    HasSubstr((folder / "libbroken.so").string() + ": invalid ELF header"));
        EXPECT_THAT(e.reason(), HasSubstr((folder / "broken.so").string() + ": cannot open"));
    }
}

TEST_F(DynamicLibraryTest, MissingExportAndEmptyFunctionName) {
    DynamicLibrary library("quolt_test_plugin", kPluginFolder);
    try {
        library.getFunction("CCOM_Init");
        FAIL() << "found";
    } catch (const MissingFunctionError& e) {
        EXPECT_STREQ(e.what(), "Error loading function \"CCOM_Init\"");
        EXPECT_THAT(e.reason(), HasSubstr("undefined symbol: CCOM_Init"));
    }
    try {
        library.modulePath("");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Function name is empty");
    }
}

}  // namespace

}  // namespace dynamic_library_test
