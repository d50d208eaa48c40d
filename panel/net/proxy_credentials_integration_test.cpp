// Remembered proxy credentials against a real desktop keyring:
// gnome-keyring-daemon on a private session bus, with a home of its own.
#include "panel/net/proxy_credentials.h"
#include "tests/panel/support/proxy_credentials_reset.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/settings/user_settings.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace proxy_credentials_integration_test {

namespace {

pid_t spawnShell(const std::string& command) {
    std::string shell = "/bin/sh";
    std::string flag = "-c";
    std::string text = command;
    char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
        throw std::runtime_error("cannot run " + command);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

class ProxyKeyringIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        bus_ = spawnShell("exec dbus-daemon --session --nofork --address=unix:path=" + runtime_ +
                          "/bus");
        ASSERT_TRUE(
            testsupport::eventually([this] { return std::filesystem::exists(runtime_ + "/bus"); },
                                    testsupport::kSafetyNet, std::chrono::milliseconds(20)))
            << "no session bus";
        // The login keyring is made and unlocked with this password.
        std::ofstream(home_.home() + "/unlock") << "keyring-test";
        keyring_ = spawnShell(
            "exec gnome-keyring-daemon --foreground --unlock "
            "--components=secrets < '" +
            home_.home() + "/unlock' > /dev/null 2>&1");
        // The keyring serves once it owns the secret service's name.
        ASSERT_TRUE(testsupport::eventually(
            [] {
                return testsupport::runCommand(
                           "gdbus call --session --dest org.freedesktop.DBus --object-path "
                           "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
                           "org.freedesktop.secrets 2>/dev/null")
                           .output.find("true") != std::string::npos;
            },
            testsupport::kSafetyNet, std::chrono::milliseconds(20)))
            << "no keyring on the session bus";
        resetProxyCredentialsCache();
    }
    void TearDown() override {
        resetProxyCredentialsCache();
        stop(keyring_);
        stop(bus_);
    }

    testsupport::ScopedHome home_;
    std::string runtime_ = home_.home() + "/run";
    testsupport::ScopedEnvironment runtimeDir_{"XDG_RUNTIME_DIR", runtime_};
    testsupport::ScopedEnvironment bus{"DBUS_SESSION_BUS_ADDRESS",
                                       "unix:path=" + runtime_ + "/bus"};
    pid_t bus_ = 0;
    pid_t keyring_ = 0;
};

// A later panel (its cache loaded anew) finds what was remembered: the user
// name in the settings store, the password in the keyring and nowhere else.
TEST_F(ProxyKeyringIntegration, RememberedPasswordLivesInTheKeyringOnly) {
    ProxyCredentials(false).store("proxy user", "s3cret:pw", true);
    resetProxyCredentialsCache();
    ProxyCredentials later(false);
    EXPECT_EQ(later.user(), "proxy user");
    EXPECT_EQ(later.password(), "s3cret:pw");
    EXPECT_FALSE(later.isIncomplete());
    EXPECT_EQ(
        getUserProperties(nlohmann::json::array({"QS_PROXY_USER", "QS_PROXY_PASSWORD"}), true),
        nlohmann::json::array({"proxy user", nullptr}));
    EXPECT_EQ(ProxyCredentials(true).password(), "");  // no proxy, no credentials

    // Not remembered: this process only.
    later.store("other", "typed", false);
    EXPECT_EQ(ProxyCredentials(false).password(), "typed");
    resetProxyCredentialsCache();
    EXPECT_EQ(ProxyCredentials(false).password(), "s3cret:pw");

    // Cleared after a refusal: gone for later panels too.
    ProxyCredentials(false).clear();
    resetProxyCredentialsCache();
    const ProxyCredentials cleared(false);
    EXPECT_EQ(cleared.user(), "");
    EXPECT_EQ(cleared.password(), "");
}

}  // namespace

}  // namespace proxy_credentials_integration_test
