#include "signer/commands/detector_bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "common/dynamic_library.h"
#include "signer/testing/detector_test_support.h"

namespace detector_bridge_test {

namespace {

using nlohmann::json;

class DetectorBridgeTest : public ::testing::Test {
protected:
    DetectorBridge makeBridge(std::string folder) {
        return DetectorBridge([folder] { return folder; }, ids_);
    }
    std::string moduleFolder() const { return folder_.path() + "/host"; }

    testsupport::TemporaryFolder folder_;
    std::shared_ptr<MemoryInstallationIdStore> ids_ = std::make_shared<MemoryInstallationIdStore>();
    DetectorCallCounter counter_;
    testsupport::ScopedEnvironment mode_{"QUOLT_TEST_ND_MODE", std::nullopt};
};

TEST_F(DetectorBridgeTest, MissingModuleGivesErrorEntriesAndIsLoadedOnceItAppears) {
    DetectorBridge bridge = makeBridge(moduleFolder());
    EXPECT_THROW(bridge.call({1}, "", false), LoadLibraryError);
    EXPECT_EQ(bridge.run({1, 3}, ""), "");
    EXPECT_EQ(bridge.runToJson({1, 3, 1}, ""), (json{{"1", "ERROR"}, {"3", "ERROR"}}));
    EXPECT_EQ(bridge.runToJson({}, ""), json::object());

    installDetectorModule(moduleFolder());
    const json answer = bridge.runToJson({1, 3}, "");
    EXPECT_EQ(answer["ids"], json::array({1, 3}));
    EXPECT_EQ(counter_.calls(), 1);
}

TEST_F(DetectorBridgeTest, PassesIdsInputAndInstallationIdAndUnescapesTheAnswer) {
    installDetectorModule(moduleFolder());
    ids_->stored = "00FF";
    DetectorBridge bridge = makeBridge(moduleFolder());
    const std::string input = "/home/user/keys \"main\".ks";
    EXPECT_EQ(bridge.runToJson({1, 12}, input), (json{{"count", 2},
                                                      {"ids", {1, 12}},
                                                      {"raw", 0},
                                                      {"input", input},
                                                      {"installationId", "00FF"}}));

    // The pre-run hands the module's text on as it came, escapes and all.
    const std::string raw = bridge.run({9}, input);
    EXPECT_NE(raw.find("\\/home\\/user"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\\\"raw\\\":1"), std::string::npos) << raw;
    EXPECT_EQ(counter_.calls(), 2);
}

TEST_F(DetectorBridgeTest, EmptyIdListCallsTheModuleOnlyForTheCommand) {
    installDetectorModule(moduleFolder());
    DetectorBridge bridge = makeBridge(moduleFolder());
    EXPECT_EQ(bridge.run({}, "x"), "");
    EXPECT_EQ(counter_.calls(), 0);
    EXPECT_EQ(bridge.runToJson({}, "x")["count"], 0);
    EXPECT_EQ(counter_.calls(), 1);
}

TEST_F(DetectorBridgeTest, FailingAnswersGiveErrorEntries) {
    installDetectorModule(moduleFolder());
    DetectorBridge bridge = makeBridge(moduleFolder());
    for (const char* mode : {"fail", "garbage", "nothing"}) {
        testsupport::ScopedEnvironment setMode("QUOLT_TEST_ND_MODE", std::string(mode));
        EXPECT_EQ(bridge.runToJson({2}, ""), (json{{"2", "ERROR"}})) << mode;
        // The pre-run does not read the answer: only a failed call empties it.
        EXPECT_EQ(bridge.run({2}, ""), std::string(mode) == "garbage" ? "this is not JSON" : "")
            << mode;
    }
    testsupport::ScopedEnvironment setMode("QUOLT_TEST_ND_MODE", std::string("fail"));
    try {
        bridge.call({2}, "", true);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "nd error");
    }
}

TEST_F(DetectorBridgeTest, ModuleWithoutTheExportIsAFailedCall) {
    installDetectorModule(moduleFolder(), QUOLT_TEST_PLUGIN_MODULE);
    DetectorBridge bridge = makeBridge(moduleFolder());
    EXPECT_THROW(bridge.call({1}, "", false), std::runtime_error);
    EXPECT_EQ(bridge.runToJson({1}, ""), (json{{"1", "ERROR"}}));
}

TEST_F(DetectorBridgeTest, SecondFileNameIsTried) {
    installDetectorModule(moduleFolder(), QUOLT_TEST_DETECTOR_MODULE, "nd.so");
    DetectorBridge bridge = makeBridge(moduleFolder());
    EXPECT_EQ(bridge.runToJson({3}, "")["ids"], json::array({3}));
}

TEST_F(DetectorBridgeTest, LoadsOnlyFromTheNamedAbsoluteFolder) {
    // A module in the current folder is never picked up, neither for an
    // empty nor for a relative folder name.
    installDetectorModule(folder_.path() + "/cwd");
    installDetectorModule(folder_.path() + "/cwd/rel");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path() + "/cwd");
    for (const std::string& folder :
         {std::string(), std::string("rel"), std::string("./rel"), moduleFolder()}) {
        DetectorBridge bridge = makeBridge(folder);
        EXPECT_EQ(bridge.runToJson({1}, ""), (json{{"1", "ERROR"}})) << folder;
    }
    std::filesystem::current_path(previous);
    EXPECT_EQ(counter_.calls(), 0);
}

TEST_F(DetectorBridgeTest, InstallationIdIsMadeOnceAndKept) {
    DetectorBridge bridge = makeBridge(moduleFolder());
    const std::string first = bridge.installationId();
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{64}"))) << first;
    EXPECT_EQ(ids_->stored, first);
    EXPECT_EQ(bridge.installationId(), first);
    EXPECT_EQ(ids_->writes, 1);

    ids_->stored = "short";  // taken as stored, whatever its length
    EXPECT_EQ(bridge.installationId(), "short");
}

TEST_F(DetectorBridgeTest, InstallationIdFailuresAreSwallowed) {
    DetectorBridge bridge = makeBridge(moduleFolder());
    ids_->failReads = true;
    EXPECT_EQ(bridge.installationId(), "");
    ids_->failReads = false;
    ids_->failWrites = true;
    const std::string fresh = bridge.installationId();
    EXPECT_EQ(fresh.size(), 64U);
    EXPECT_NE(bridge.installationId(), fresh);  // nothing was kept

    installDetectorModule(moduleFolder());
    ids_->failWrites = false;
    ids_->failReads = true;
    EXPECT_EQ(bridge.runToJson({1}, "")["installationId"], "");
}

TEST(DetectorInput, OnlyAKeyStoreFileGivesItsPath) {
    KeyStoreInfo file;
    file.type = keystore_kind::kKeyStoreFile;
    file.id = "/home/u/a.ks";
    EXPECT_EQ(detectorInput([&] { return file; }), "/home/u/a.ks");
    KeyStoreInfo token = file;
    token.type = keystore_kind::kToken;
    EXPECT_EQ(detectorInput([&] { return token; }), "");
    EXPECT_EQ(detectorInput([]() -> KeyStoreInfo { throw std::runtime_error("none selected"); }),
              "");
}

}  // namespace

}  // namespace detector_bridge_test
