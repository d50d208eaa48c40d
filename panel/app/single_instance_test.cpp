#include "panel/app/single_instance.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/test_support.h"

namespace single_instance_test {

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

// "--quit" of one installation's panel ends only a panel of its own program
// file: a listener of another program (here a Python one on the panel's
// socket) is asked nothing, while a plain request still reaches it.
TEST(SingleInstance, AQuitForTheSameProgramOnlyPassesNoOtherProgramsPanel) {
    testsupport::TemporaryFolder folder;
    {
        auto own = instance::InstanceLock::acquire(folder.path());
        ASSERT_TRUE(own);
        ASSERT_TRUE(instance::send(folder.path(), {Request::Quit, "PANEL_WINDOW_IMP"}, true));
        const auto message = own->receive();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->request, Request::Quit);
    }
    const std::string socket = folder.path() + "/QSHControlPanel.socket";
    std::filesystem::remove(socket);
    const std::string heard = folder.path() + "/heard";
    const std::string ready = folder.path() + "/listening";
    const std::string listener =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen(2)\n"
        "open(sys.argv[3],'w').close()\n"
        "for _ in range(2):\n"
        "    c,_=s.accept()\n    open(sys.argv[2],'a').write(c.recv(100).decode() or "
        "'nothing\\n')\n"
        "    c.close()\n";
    // It ends after two connections, or past the safety net when a test
    // fails.
    testsupport::runCommand("timeout 90 python3 -c " + testsupport::shellQuoted(listener) + " " +
                            testsupport::shellQuoted(socket) + " " +
                            testsupport::shellQuoted(heard) + " " +
                            testsupport::shellQuoted(ready) + " >/dev/null 2>&1 &");
    const auto waitFor = [](const std::function<bool()>& event) {
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kSafetyNet;
        while (!event() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    waitFor([&ready] { return std::filesystem::exists(ready); });
    ASSERT_TRUE(std::filesystem::exists(ready)) << "the other program never listened";
    EXPECT_FALSE(instance::send(folder.path(), {Request::Quit, "PANEL_WINDOW_IMP"}, true));
    EXPECT_TRUE(instance::send(folder.path(), {Request::Show, "PANEL_WINDOW_IMP"}));
    const auto heardText = [&heard] {
        return std::filesystem::exists(heard) ? testsupport::readText(heard) : std::string();
    };
    waitFor([&heardText] { return heardText().find("show") != std::string::npos; });
    EXPECT_EQ(heardText(), "nothing\nshow PANEL_WINDOW_IMP\n");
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

}  // namespace single_instance_test
