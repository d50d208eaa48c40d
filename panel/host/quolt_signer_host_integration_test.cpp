// The controller against the real host: a host folder staged from the build
// with scripts/stage-host.sh, started, stopped and restarted by the
// controller as the panel does. These tests let the controller choose a port
// in 1111–1211 and hold that range's CTest lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/basic_exception.h"
#include "panel/host/host_api.h"
#include "panel/host/host_files.h"
#include "panel/host/quolt_signer_host.h"
#include "platform/process/process_control.h"
#include "platform/process/process_list.h"
#include "tests/panel/support/installed_host_fixture.h"
#include "tests/panel/support/scripted_backend.h"
#include "tests/support/sanitizer_preload.h"
#include "tests/support/test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Holds a listening socket on a loopback port for the test's life.
class PortHolder {
public:
    explicit PortHolder(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 1) == 0;
        inUse_ = listening_ || errno == EADDRINUSE;
    }
    ~PortHolder() { ::close(fd_); }
    // Held by the test, or already by another program (tests running beside
    // this one start hosts on the shipped port): taken either way.
    bool taken() const { return inUse_; }

private:
    int fd_;
    bool listening_ = false;
    bool inUse_ = false;
};

// The port of the configuration's listen line.
std::string listenPort(const std::string& config) {
    const std::string line = "listen 127.0.0.1:";
    const size_t at = config.find(line);
    return at == std::string::npos ? std::string() : config.substr(at + line.size(), 4);
}

template <typename Condition>
bool eventually(Condition condition, milliseconds limit = milliseconds(15000)) {
    return testsupport::eventually(condition, limit, milliseconds(50));
}

// A host folder staged from the build, and a controller for it.
class StagedHost {
public:
    StagedHost() {
        const std::string command = "bash " + testsupport::shellQuoted(QUOLT_STAGE_SCRIPT) + " " +
                                    testsupport::shellQuoted(QUOLT_BUILD_DIR) + " " +
                                    testsupport::shellQuoted(folder_.path()) + " 5043 2>&1";
        const auto result = testsupport::runCommand(command);
        if (result.exitCode != 0) {
            throw std::runtime_error("stage-host.sh failed: " + result.output);
        }
        // The controller starts the host with this process's environment.
        for (const auto& [name, value] : testsupport::hostSanitizerVariables(reportFolder())) {
            sanitizer_.push_back(std::make_unique<testsupport::ScopedEnvironment>(name, value));
        }
        controller = std::make_shared<QuoltSignerHost>(
            desktop, [] { return std::shared_ptr<SignerLibrary>(); });
    }
    ~StagedHost() {
        // Whatever a test left running in the folder goes with it: a master,
        // and workers that outlived a master the test killed.
        for (const auto& process : detector::processList()) {
            if (process.name == "QUOLTSignerHost" &&
                detector::processWorkingFolder(process.pid) == folder_.path()) {
                detector::killProcess(process.pid);
            }
        }
        testsupport::expectNoHostSanitizerReport(reportFolder());
    }

    std::string config() const { return folder_.read("conf/nginx.conf"); }
    const panelhost::HostFolder& folder() const { return folder_; }
    uint32_t master() const { return readNginxPidOrZero(); }

    std::filesystem::path reportFolder() const {
        return std::filesystem::path(folder_.path()).parent_path();
    }

    panelhost::HostFolder folder_;
    std::vector<std::unique_ptr<testsupport::ScopedEnvironment>> sanitizer_;
    std::shared_ptr<ScriptedDesktop> desktop = std::make_shared<ScriptedDesktop>();
    std::shared_ptr<QuoltSignerHost> controller;
};

std::vector<uint32_t> childrenOf(uint32_t pid) {
    std::vector<uint32_t> children;
    for (const auto& process : detector::processList()) {
        if (process.parentPid == pid) {
            children.push_back(process.pid);
        }
    }
    return children;
}

TEST(QuoltSignerHostIntegration, StartsAttachesReportsAndStops) {
    StagedHost host;
    PortHolder held(1111);
    ASSERT_TRUE(held.taken());

    host.controller->start(true);
    EXPECT_TRUE(host.desktop->messages().empty());
    // The port chosen before the launch: 1111 is taken, 1112 unless another
    // program holds that too.
    const std::string port = listenPort(host.config());
    EXPECT_GE(port, "1112");
    EXPECT_EQ(port.size(), 4u);
    const uint32_t master = host.master();
    ASSERT_TRUE(host.controller->isHostRunning());
    EXPECT_EQ(host.controller->startAttempts(), 1);

    std::this_thread::sleep_for(milliseconds(1100));  // an uptime of at least a second
    HostStatus status = host.controller->status();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.address, "127.0.0.1");
    EXPECT_EQ(status.port, port);
    EXPECT_FALSE(status.uptime.empty());
    EXPECT_TRUE(status.uptime.starts_with("00")) << status.uptime;
    EXPECT_EQ(host.controller->startAttempts(), 0);  // seen running
    const std::string log = host.folder().errorLog();
    EXPECT_NE(log.find("auto selected port: " + port), std::string::npos) << log;
    EXPECT_NE(log.find("address: 127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("port: " + port), std::string::npos) << log;

    // A second start only attaches.
    host.controller->start(true);
    EXPECT_EQ(host.master(), master);
    EXPECT_EQ(host.controller->startAttempts(), 0);

    const auto workers = childrenOf(master);
    host.controller->createCommand(2)->execute();
    EXPECT_FALSE(detector::isProcessAlive(master));
    EXPECT_FALSE(host.folder().exists("nginx.pid"));
    EXPECT_FALSE(host.controller->isHostRunning());
    EXPECT_FALSE(host.controller->status().running);
    EXPECT_EQ(host.folder().errorLog().find("kill host"), std::string::npos);
    for (const uint32_t worker : workers) {
        EXPECT_TRUE(eventually([&] { return !detector::isProcessAlive(worker); }));
    }
}

TEST(QuoltSignerHostIntegration, MasterThatIgnoresQuitIsKilledWithItsWorkers) {
    StagedHost host;
    host.controller->start(false);
    const uint32_t master = host.master();
    ASSERT_TRUE(host.controller->isHostRunning());
    const auto workers = childrenOf(master);
    ASSERT_FALSE(workers.empty());
    ASSERT_EQ(::kill(static_cast<pid_t>(master), SIGSTOP), 0);

    const auto before = steady_clock::now();
    host.controller->stop();
    EXPECT_GE(steady_clock::now() - before, seconds(5));
    EXPECT_FALSE(host.folder().exists("nginx.pid"));
    EXPECT_TRUE(eventually([&] { return !detector::isProcessAlive(master); }));
    for (const uint32_t worker : workers) {
        EXPECT_TRUE(eventually([&] { return !detector::isProcessAlive(worker); }));
    }
    EXPECT_NE(host.folder().errorLog().find("kill host"), std::string::npos);
}

TEST(QuoltSignerHostIntegration, LogLevelChangeRewritesOnlyTheLevelAndRestarts) {
    StagedHost host;
    host.controller->start(false);
    const uint32_t master = host.master();
    ASSERT_TRUE(host.controller->isHostRunning());
    const std::string before = host.config();
    const size_t level = before.find("error_log logs/error.log ") + 25;
    const std::string oldLevel = before.substr(level, before.find(';', level) - level);

    setSelectedLogLevel(oldLevel == "debug" ? 1 : 2);
    const std::string wanted = oldLevel == "debug" ? "info" : "debug";
    host.controller->createCommand(9)->execute();
    setSelectedLogLevel(0);

    std::string expected = before;
    expected.replace(level, oldLevel.size(), wanted);
    EXPECT_EQ(host.config(), expected);
    EXPECT_TRUE(host.controller->isHostRunning());
    EXPECT_NE(host.master(), master);
    EXPECT_FALSE(detector::isProcessAlive(master));
    EXPECT_TRUE(host.desktop->messages().empty());
}

TEST(QuoltSignerHostIntegration, CrashPromptRestartsOnYesAndEndsStartsOnNo) {
    StagedHost host;
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "Yes" : "No");
        host.controller->start(false);
        ASSERT_TRUE(host.controller->isHostRunning());
        std::this_thread::sleep_for(milliseconds(1100));
        ASSERT_TRUE(host.controller->status().running);

        // The master dies and leaves a fresh crash log.
        const uint32_t master = host.master();
        const std::time_t now = system_clock::to_time_t(system_clock::now());
        std::tm local{};
        ::localtime_r(&now, &local);
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S_crash_host.log", &local);
        host.folder().write(std::string("logs/") + stamp, "crash");
        ::kill(static_cast<pid_t>(master), SIGKILL);
        ASSERT_TRUE(eventually([&] { return !host.controller->isHostRunning(); }));
        EXPECT_FALSE(host.controller->status().running);

        host.desktop->queueAnswer(answer);
        const size_t shown = host.desktop->messages().size();
        EXPECT_TRUE(host.controller->isRecentHostCrash()) << stamp;
        EXPECT_FALSE(host.controller->pollRestart());  // the prompt opens
        ASSERT_TRUE(host.desktop->waitForOutcomes(shown + 1));
        std::this_thread::sleep_for(milliseconds(200));  // the prompt's task ends
        const bool restart = host.controller->pollRestart();
        EXPECT_EQ(restart, answer);
        const auto prompt = host.desktop->messages().back();
        EXPECT_EQ(prompt.caption, "QUOLTSigner");
        EXPECT_EQ(prompt.kind, MessageKind::Error);
        EXPECT_TRUE(prompt.text.ends_with(".\nПерезапустить сервер?")) << prompt.text;
        if (answer) {
            host.controller->start(false);  // what the panel's refresh does on Yes
            EXPECT_TRUE(host.controller->isHostRunning());
            EXPECT_NE(host.master(), master);
        } else {
            EXPECT_EQ(host.controller->startAttempts(), 10);
        }
    }
}

}  // namespace

namespace {

// The host API client against the running host: the session a page opened
// with curl is in the panel's list, and an error reply becomes the host's
// own exception. The client trusts the folder's own server certificate.
TEST(QuoltSignerHostIntegration, SessionsInfoAndHostApiErrors) {
    StagedHost host;
    EXPECT_TRUE(host.controller->sessionsInfo().is_null());  // not running yet
    host.controller->start(false);
    ASSERT_TRUE(host.controller->isHostRunning());
    std::string port;
    ASSERT_TRUE(eventually([&] {
        const HostStatus status = host.controller->status();
        port = status.port;
        return status.running && !port.empty() && port != "-";
    }));

    // curl is no program of ours: the sanitizer runtime this process hands
    // the host stays out of it.
    const auto opened = testsupport::runCommand(
        "env -u LD_PRELOAD curl -sk --retry 5 --retry-connrefused --max-time 30 -H 'Origin: "
        "https://page.example' "
        "-d '{\"params\":{}}' https://127.0.0.1:" +
        port + "/v1/session/open 2>&1");
    ASSERT_NE(opened.output.find("sessionId"), std::string::npos) << port << ": " << opened.output;

    const nlohmann::json sessions = host.controller->sessionsInfo();
    ASSERT_TRUE(sessions.is_array()) << sessions.dump();
    EXPECT_NE(sessions.dump().find("page.example"), std::string::npos) << sessions.dump();

    try {
        callHostApi(port, "v1/digest", {{"data", "00"}, {"algorithmOid", "1.2.3.4"}},
                    TransferProgress{}, 0, TransferUi{host.desktop, nullptr});
        ADD_FAILURE() << "no error";
    } catch (const BasicException& error) {
        EXPECT_NE(error.code(), 0);
        EXPECT_NE(std::string(error.what()), "");
    }
    EXPECT_TRUE(host.desktop->messages().empty());
    host.controller->stop();
}

}  // namespace
