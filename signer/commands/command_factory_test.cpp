#include "signer/commands/command_factory.h"

#include <gtest/gtest.h>

#include <set>

#include "common/basic_exception.h"
#include "common/routes.h"
#include "common/settings/user_settings.h"
#include "common/settings_store.h"
#include "signer/commands/crypto_command_handlers.h"
#include "signer/commands/crypto_provider_command.h"
#include "signer/commands/detector_command.h"
#include "signer/commands/file_store_command.h"
#include "signer/commands/gui_command.h"
#include "signer/commands/process_detector.h"
#include "signer/testing/detector_test_support.h"
#include "signer/testing/host_folder_fixture.h"

namespace command_factory_test {

namespace {

// The factory only passes the store on; no command made here reads it.
const SettingsStore& noSettings() {
    static const SettingsStore store("/nonexistent/.quoltsigner", "", "", nullptr);
    return store;
}

int statusOf(int32_t id) {
    try {
        createCommand(id, nlohmann::json::object(), noSettings(), true, nullptr, "");
    } catch (const BasicException& error) {
        return error.code();
    }
    return 0;
}

TEST(CommandFactory, ClassesServeTheirIdsOnly) {
    const std::set<int32_t> crypto = {
        105, 106, 108, 109, 111, 112, 113, 120, 122, 125, 126, 127, 130, 131, 132, 133, 134, 135,
        139, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151, 153, 155, 156, 157, 158, 160, 170,
        171, 172, 173, 174, 175, 176, 179, 180, 181, 182, 183, 184, 500, 501, 502, 503, 504};
    ASSERT_EQ(crypto.size(), 53U);
    for (int32_t id = -5; id <= 600; ++id) {
        EXPECT_EQ(isCryptoProviderCommand(id), crypto.count(id) == 1) << id;
        EXPECT_EQ(isGuiCommand(id), id >= 200 && id <= 203) << id;
        EXPECT_EQ(isUMarv2Command(id), id >= 301 && id <= 305) << id;
        EXPECT_EQ(isDetectorCommand(id), id == 401) << id;
    }
}

TEST(CommandFactory, IdsNoClassServesAreUnknownCommands) {
    for (int32_t id : {0,   1,   3,   4,   5,   9,   10,  17,  19,  104, 107,
                       110, 199, 204, 300, 306, 400, 402, 499, 505, -1}) {
        EXPECT_EQ(statusOf(id), status::kUnknownCommand) << id;
    }
}

// Every id of the crypto class, routed or reached by its number alone.
TEST(CommandFactory, EveryCryptoCommandHasItsHandler) {
    for (int32_t id = -5; id <= 600; ++id) {
        if (isCryptoProviderCommand(id)) {
            EXPECT_NE(findCryptoCommandHandler(id), nullptr) << id;
        }
    }
}

TEST(CommandFactory, FileStoreCommandsAreMade) {
    for (int32_t id = 301; id <= 305; ++id) {
        const auto command =
            createCommand(id, nlohmann::json::object(), noSettings(), true, nullptr, "");
        EXPECT_NE(dynamic_cast<UMarv2Command*>(command.get()), nullptr) << id;
    }
}

TEST(CommandFactory, GuiCommandsAreMade) {
    for (int32_t id = 200; id <= 203; ++id) {
        const auto command =
            createCommand(id, nlohmann::json::object(), noSettings(), true, nullptr, "");
        EXPECT_NE(dynamic_cast<GUICommand*>(command.get()), nullptr) << id;
    }
}

TEST(CommandFactory, CryptoCommandsWithAHandlerAreMade) {
    for (int32_t id : {109, 122, 143, 150}) {
        const auto command =
            createCommand(id, nlohmann::json::object(), noSettings(), true, nullptr, "");
        EXPECT_NE(dynamic_cast<CryptoProviderCommand*>(command.get()), nullptr) << id;
    }
}

TEST(CommandFactory, EveryRoutedCommandIdIsServedOrAnsweredByTheLibrary) {
    const std::set<int32_t> answeredBeforeTheFactory = {3, 5, 9, 10, 11, 12, 13, 14, 16, 18, 19};
    for (const auto& route : routes::allRoutes()) {
        const bool served = isCryptoProviderCommand(route.commandId) ||
                            isGuiCommand(route.commandId) || isUMarv2Command(route.commandId) ||
                            isDetectorCommand(route.commandId);
        EXPECT_NE(served, answeredBeforeTheFactory.count(route.commandId) == 1) << route.path;
    }
}

// The environment command through the factory, on the process's own bridge:
// the module and the installation id come from the host folder and the
// user's settings file. The process keeps a loaded module, so the missing
// and the present module are checked in this order in one test.
using EnvironmentThroughFactory = HostFolderTest;

TEST_F(EnvironmentThroughFactory, AnswersErrorEntriesUntilTheModuleIsThere) {
    testsupport::ScopedEnvironment mode("QUOLT_TEST_ND_MODE", std::nullopt);
    const nlohmann::json params = {{"commandIds", {1, 3}}};
    auto command = createCommand(401, params, noSettings(), true, nullptr, "/home/u/a.ks");
    ASSERT_NE(dynamic_cast<DetectorCommand*>(command.get()), nullptr);
    command->execute();
    EXPECT_EQ(command->error().code(), 0);
    EXPECT_EQ(command->result(), (nlohmann::json{{"1", "ERROR"}, {"3", "ERROR"}}));

    // The first call of a new profile stored the installation id.
    const std::string installationId = getUserSetting(kDetectorIdKey);
    EXPECT_EQ(installationId.size(), 64U);

    installDetectorModule(hostFolder());
    command = createCommand(401, params, noSettings(), true, nullptr, "/home/u/a.ks");
    command->execute();
    EXPECT_EQ(command->error().code(), 0);
    EXPECT_EQ(command->result()["ids"], nlohmann::json::array({1, 3}));
    EXPECT_EQ(command->result()["input"], "/home/u/a.ks");
    EXPECT_EQ(command->result()["installationId"], installationId);

    // The pre-run hands the raw text on.
    EXPECT_NE(runDetector({2}, "").find("\\\"raw\\\":1"), std::string::npos);
    EXPECT_EQ(runDetector({}, ""), "");
}

}  // namespace

}  // namespace command_factory_test
