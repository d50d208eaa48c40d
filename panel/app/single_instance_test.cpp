#include "panel/app/single_instance.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/test_support.h"

namespace {

using instance::Message;
using instance::Request;

TEST(SingleInstance, RequestsSurviveTheirTextAndNothingElseIsARequest) {
    for (const Message& message :
         {Message{Request::Show, "PANEL_WINDOW_IMP"}, Message{Request::Quit, "PANEL_WINDOW_IMP"}}) {
        const auto decoded = instance::decode(instance::encode(message));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->request, message.request);
        EXPECT_EQ(decoded->className, message.className);
    }
    for (const char* line : {"", "show ", "show", "SHOW X\n", "quit\n", "open X\n", "show a\nb"}) {
        EXPECT_FALSE(instance::decode(line)) << line;
    }
}

TEST(SingleInstance, TheFirstHolderAnswersLaterStartsUntilItGoes) {
    testsupport::TemporaryFolder folder;
    auto first = instance::InstanceLock::acquire(folder.path());
    ASSERT_TRUE(first);
    EXPECT_FALSE(instance::InstanceLock::acquire(folder.path())) << "a second panel";

    ASSERT_TRUE(instance::send(folder.path(), {Request::Show, "PANEL_WINDOW_IMP"}));
    const auto message = first->receive();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->request, Request::Show);
    EXPECT_EQ(message->className, "PANEL_WINDOW_IMP");

    first.reset();
    EXPECT_FALSE(instance::send(folder.path(), {Request::Quit, "PANEL_WINDOW_IMP"}))
        << "nobody listens once the first panel is gone";
    EXPECT_TRUE(instance::InstanceLock::acquire(folder.path()));
}

TEST(SingleInstance, WithoutARuntimeFolderAPrivateOneIsMadeAndAnOpenOneRefused) {
    testsupport::TemporaryFolder temporary;
    testsupport::ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
    testsupport::ScopedEnvironment tmpdir("TMPDIR", temporary.path());

    const std::string folder = instance::runtimeFolder();
    EXPECT_EQ(folder, temporary.path() + "/quolt-" + std::to_string(::getuid()));
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    ::chmod(folder.c_str(), 0777);
    EXPECT_THROW(instance::runtimeFolder(), std::runtime_error);

    testsupport::ScopedEnvironment chosen("XDG_RUNTIME_DIR", temporary.path());
    EXPECT_EQ(instance::runtimeFolder(), temporary.path());
}

}  // namespace
