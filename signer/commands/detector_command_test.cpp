#include "signer/commands/detector_command.h"

#include <gtest/gtest.h>

#include "common/basic_exception.h"
#include "common/message_catalog.h"
#include "common/shared_codes.h"
#include "signer/testing/detector_test_support.h"
#include "signer/testing/host_folder_fixture.h"

namespace detector_command_test {

namespace {

using nlohmann::json;

class DetectorCommandTest : public HostFolderTest {
protected:
    void SetUp() override {
        HostFolderTest::SetUp();
        libraryMessages.setLanguage(kLanguageEnglish);
    }

    // Runs the command with the given parameters on a session whose detector
    // input is input.
    std::unique_ptr<DetectorCommand> run(const json& params, const std::string& input = "",
                                         uint32_t id = command_id::kEnvironment) {
        auto command = std::make_unique<DetectorCommand>(id, params, input, bridge_);
        command->execute();
        return command;
    }

    std::shared_ptr<MemoryInstallationIdStore> ids_ = std::make_shared<MemoryInstallationIdStore>();
    DetectorBridge bridge_{[this] { return hostFolder(); }, ids_};
    DetectorCallCounter counter_;
    testsupport::ScopedEnvironment mode_{"QUOLT_TEST_ND_MODE", std::nullopt};
};

TEST_F(DetectorCommandTest, AnswersWithTheModulesJson) {
    installDetectorModule(hostFolder());
    const auto command = run(json{{"commandIds", {1, 12}}}, "/home/u/keys.ks");
    EXPECT_EQ(command->error().code(), 0) << command->error().message();
    const json& result = command->result();
    EXPECT_EQ(result["count"], 2);
    EXPECT_EQ(result["ids"], json::array({1, 12}));
    EXPECT_EQ(result["raw"], 0);
    EXPECT_EQ(result["input"], "/home/u/keys.ks");
    EXPECT_EQ(result["installationId"], ids_->stored.value_or("?"));
    EXPECT_EQ(counter_.calls(), 1);
}

TEST_F(DetectorCommandTest, IdsAreTakenAsModuleNumbers) {
    installDetectorModule(hostFolder());
    struct Case {
        json ids;
        json expected;
    };
    for (const auto& [ids, expected] :
         {Case{{2.7}, {2}}, Case{json::array(), json::array()}, Case{{9, 9, 3}, {9, 9, 3}},
          Case{{4294967297LL}, {1}}, Case{{-1.5, 12}, nullptr}}) {
        const auto command = run(json{{"commandIds", ids}});
        if (expected.is_null()) {
            // -1.5 is -1, which is not an accepted id.
            EXPECT_EQ(command->error().code(), status::kUnknownCommand) << ids.dump();
            continue;
        }
        EXPECT_EQ(command->error().code(), 0) << ids.dump();
        EXPECT_EQ(command->result()["ids"], expected) << ids.dump();
    }
}

TEST_F(DetectorCommandTest, RefusedRequestsNeverCallTheModule) {
    installDetectorModule(hostFolder());
    struct Case {
        json params;
        uint32_t id;
        uint16_t status;
    };
    for (const auto& [params, id, status] : {
             Case{{{"commandIds", {1, 4}}}, 401, status::kUnknownCommand},
             Case{{{"commandIds", {0}}}, 401, status::kUnknownCommand},
             Case{{{"commandIds", {-1}}}, 401, status::kUnknownCommand},
             Case{{{"commandIds", {"1"}}}, 401, status::kUnknownError},
             Case{{{"commandIds", {true}}}, 401, status::kUnknownError},
             Case{{{"commandIds", {nullptr}}}, 401, status::kUnknownError},
             Case{{{"commandIds", 1}}, 401, status::kInvalidParam},
             Case{{{"commandIds", {{"1", 1}}}}, 401, status::kInvalidParam},
             Case{{{"CommandIds", {1}}}, 401, status::kInvalidParam},
             Case{json::object(), 401, status::kInvalidParam},
             Case{nullptr, 401, status::kInvalidParam},
             Case{json::array({1}), 401, status::kInvalidParam},
             Case{{{"commandIds", {1}}}, 400, status::kUnknownCommand},
         }) {
        const auto command = run(params, "", id);
        EXPECT_EQ(command->error().code(), status) << params.dump() << " id " << id;
        EXPECT_EQ(command->result(), json::object()) << params.dump();
        EXPECT_TRUE(command->isDone());
    }
    EXPECT_EQ(counter_.calls(), 0);
    // Every stored error left one line in the error log.
    EXPECT_EQ(errorLogLines().size(), 13U);
}

TEST_F(DetectorCommandTest, TypeErrorCarriesTheJsonLibrarysText) {
    const auto command = run(json{{"commandIds", {1, "2"}}});
    EXPECT_EQ(command->error().code(), status::kUnknownError);
    EXPECT_NE(command->error().message().find("type must be number, but is string"),
              std::string::npos)
        << command->error().message();
}

TEST_F(DetectorCommandTest, MissingModuleAnswersErrorEntriesWithoutAnError) {
    const auto command = run(json{{"commandIds", {1, 3}}});
    EXPECT_EQ(command->error().code(), 0);
    EXPECT_EQ(command->result(), (json{{"1", "ERROR"}, {"3", "ERROR"}}));
    EXPECT_TRUE(errorLogLines().empty());
    // The installation id was still made and kept for later calls.
    ASSERT_TRUE(ids_->stored.has_value());
    EXPECT_EQ(ids_->stored->size(), 64U);
}

TEST_F(DetectorCommandTest, ModuleThatFailsAnswersErrorEntries) {
    installDetectorModule(hostFolder());
    testsupport::ScopedEnvironment mode("QUOLT_TEST_ND_MODE", std::string("garbage"));
    const auto command = run(json{{"commandIds", {12}}});
    EXPECT_EQ(command->error().code(), 0);
    EXPECT_EQ(command->result(), (json{{"12", "ERROR"}}));
    EXPECT_EQ(counter_.calls(), 1);
}

}  // namespace

}  // namespace detector_command_test
