#include "signer/commands/command_factory.h"

#include <gtest/gtest.h>

#include <set>

#include "common/basic_exception.h"
#include "common/routes.h"

namespace {

// The factory only passes the store on; a command class that uses it is not
// made in these tests, so a reference to nothing in particular will do.
const SettingsStore& noSettings() {
    static const char storage = 0;
    return reinterpret_cast<const SettingsStore&>(storage);
}

int statusOf(int32_t id) {
    try {
        createCommand(id, nlohmann::json::object(), noSettings(), true, nullptr, "");
    } catch (const BasicException& error) {
        return error.code();
    } catch (const CommandNotAvailable&) {
        return -1;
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

TEST(CommandFactory, EveryRoutedCommandIdIsServedOrAnsweredByTheLibrary) {
    const std::set<int32_t> answeredBeforeTheFactory = {3, 5, 9, 10, 11, 12, 13, 14, 16, 18, 19};
    for (const auto& route : routes::allRoutes()) {
        const bool served = isCryptoProviderCommand(route.commandId) ||
                            isGuiCommand(route.commandId) || isUMarv2Command(route.commandId) ||
                            isDetectorCommand(route.commandId);
        EXPECT_NE(served, answeredBeforeTheFactory.count(route.commandId) == 1) << route.path;
    }
}

}  // namespace
