#include "signer/commands/abstract_command.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/message_catalog.h"
#include "signer/testing/host_folder_fixture.h"

namespace abstract_command_test {

namespace {

// Runs a scripted action, so the base class's bookkeeping can be watched.
class ScriptedCommand : public AbstractCommand {
public:
    using Action = void (*)(ScriptedCommand&);
    ScriptedCommand(uint32_t id, nlohmann::json params, Action action)
        : AbstractCommand(id, std::move(params)), action_(action) {}
    void execute() override { action_(*this); }

private:
    Action action_;
};

using AbstractCommandTest = HostFolderTest;

TEST_F(AbstractCommandTest, StartsEmptyAndKeepsTheParameters) {
    const nlohmann::json params = {{"keys", {"a", "b"}}};
    ScriptedCommand command(120, params, [](ScriptedCommand&) {});
    command.execute();
    EXPECT_EQ(command.id(), 120U);
    EXPECT_EQ(command.params(), params);
    EXPECT_EQ(command.result(), nlohmann::json::object());
    EXPECT_EQ(command.error().code(), 0);
    EXPECT_TRUE(command.error().message().empty());
    EXPECT_FALSE(command.isDone());
    EXPECT_FALSE(command.doneFlag()->load());
    EXPECT_TRUE(errorLogLines().empty());
}

TEST_F(AbstractCommandTest, StoredResultSetsTheDoneFlag) {
    ScriptedCommand command(5, nullptr, [](ScriptedCommand& self) {
        self.setResult(nlohmann::json::array({1, 2}));
    });
    command.execute();
    EXPECT_EQ(command.result(), nlohmann::json::array({1, 2}));
    EXPECT_TRUE(command.doneFlag()->load());
    EXPECT_EQ(command.error().code(), 0);
}

TEST_F(AbstractCommandTest, StoredErrorIsLoggedWithoutDetails) {
    libraryMessages.setLanguage(kLanguageEnglish);
    ScriptedCommand command(301, nullptr, [](ScriptedCommand& self) {
        self.setError(BasicException(503, "too large", "secret-detail"));
    });
    command.execute();
    EXPECT_TRUE(command.isDone());
    EXPECT_EQ(command.error().code(), 503);
    EXPECT_EQ(command.error().details(), "secret-detail");
    const auto lines = errorLogLines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("[notice]: too large"), std::string::npos);
    EXPECT_EQ(lines[0].find("secret-detail"), std::string::npos);
}

TEST_F(AbstractCommandTest, FileErrorCarriesItsPathAsDetails) {
    const std::string path = hostFolder() + "/missing/file.bin";
    // The path travels in the parameters to keep the action capture-free.
    ScriptedCommand withPath(302, path, [](ScriptedCommand& self) {
        errno = ENOENT;
        self.setError(status::kFileWrite,
                      filesys::WriteFileError(self.params().get<std::string>()));
    });
    withPath.execute();
    EXPECT_EQ(withPath.error().code(), status::kFileWrite);
    EXPECT_EQ(withPath.error().details(), path);
    EXPECT_NE(withPath.error().message().find(path), std::string::npos);
    const auto lines = errorLogLines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find(withPath.error().message()), std::string::npos);
}

}  // namespace

}  // namespace abstract_command_test
