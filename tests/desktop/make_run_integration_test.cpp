// make run's host (scripts/run-host.sh) as a user meets it: in a fresh home,
// in a process group of its own as a terminal's foreground job, so that
// Ctrl+C is a SIGINT to the whole group.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "host/integration/running_host.h"
#include "signer/ui/sealed_path.h"
#include "tests/support/fixture_key_store.h"
#include "tests/support/xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::shellQuoted;

constexpr const char* kOrigin = "https://bank.example";

class MakeRun {
public:
    MakeRun()
        : home_("HOME", (root_ / "home").string()),
          config_("XDG_CONFIG_HOME", (root_ / "config").string()),
          data_("XDG_DATA_HOME", (root_ / "data").string()),
          hostDir_("HOST_DIR", (root_ / "Хост QUOLT").string()) {
        fs::create_directories(root_ / "home");
    }
    MakeRun(const MakeRun&) = delete;
    MakeRun& operator=(const MakeRun&) = delete;
    ~MakeRun() {
        if (pid_ > 0) {
            interrupt();
            if (waitForEnd(std::chrono::seconds(40)) == kStillRunning) {
                ::kill(-pid_, SIGKILL);
                waitForEnd(std::chrono::seconds(5));
            }
        }
        // Whatever the script left running.
        const pid_t master = hostMaster();
        if (master > 0) {
            testsupport::runCommand("cd " + shellQuoted(hostFolder()) +
                                    " && ./QUOLTSignerHost -s quit >/dev/null 2>&1");
            if (!testsupport::eventually([&] { return hostMaster() <= 0; },
                                         std::chrono::seconds(10), std::chrono::milliseconds(50))) {
                for (const pid_t worker : hosttest::RunningHost::childrenOf(master)) {
                    ::kill(worker, SIGKILL);
                }
                ::kill(master, SIGKILL);
            }
        }
    }

    // Starts the script with the test's environment; pathPrefix goes in
    // front of PATH.
    void start(const std::string& pathPrefix = {}) {
        std::vector<std::string> environment = testsupport::environmentForHost(root_.path());
        const std::string prefix = withUnsanitizedTools(pathPrefix);
        for (std::string& variable : environment) {
            if (!prefix.empty() && variable.starts_with("PATH=")) {
                variable = "PATH=" + prefix + ":" + variable.substr(5);
            }
#ifdef QUOLT_SANITIZER_RUNTIME
            // The preload reaches the script's shell and every tool it runs,
            // whose own leaks at exit would fail the script; the host's
            // leaks are the other host tests' to find.
            if (variable.starts_with("ASAN_OPTIONS=")) {
                variable += " detect_leaks=0";
            }
#endif
        }
        std::vector<char*> envp;
        for (std::string& variable : environment) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        const std::string script = MakeRun::script();
        const std::string output = outputFile().string();
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::setsid();
            // A terminal's job gets Ctrl+C with the default disposition.
            struct sigaction defaults {};
            defaults.sa_handler = SIG_DFL;
            ::sigaction(SIGINT, &defaults, nullptr);
            ::sigaction(SIGTERM, &defaults, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            const char* argv[] = {"bash", script.c_str(), QUOLT_BUILD_DIR, nullptr};
            ::execve("/bin/bash", const_cast<char**>(argv), envp.data());
            ::_exit(127);
        }
    }

    // In the sanitizer build the host needs the sanitizer runtime preloaded,
    // and so the script that starts it gets it too; curl and pgrep hang
    // under it, so the script's tools run without it.
    std::string withUnsanitizedTools(const std::string& pathPrefix) const {
#ifdef QUOLT_SANITIZER_RUNTIME
        const fs::path tools = fs::path(root_.path()) / "unsanitized";
        fs::create_directories(tools);
        for (const char* tool : {"curl", "pgrep", "ss", "openssl"}) {
            const std::string found =
                testsupport::runCommand(std::string("command -v ") + tool).output;
            const std::string path = found.substr(0, found.find('\n'));
            testsupport::writeFile(
                tools / tool, testsupport::bytesOf("#!/bin/sh\nexec /usr/bin/env -u LD_PRELOAD " +
                                                   path + " \"$@\"\n"));
            fs::permissions(tools / tool, fs::perms::owner_all);
        }
        return pathPrefix.empty() ? tools.string() : pathPrefix + ":" + tools.string();
#else
        return pathPrefix;
#endif
    }

    // Ctrl+C in the terminal.
    void interrupt() const {
        ::kill(-pid_, SIGINT);
    }

    // Waits until the script printed text (true), or ended or took too long.
    bool waitForOutput(const std::string& text, std::chrono::seconds limit) {
        return testsupport::eventually(
                   [&] {
                       return output().find(text) != std::string::npos ||
                              waitForEnd({}) != kStillRunning;
                   },
                   limit, std::chrono::milliseconds(100)) &&
               output().find(text) != std::string::npos;
    }

    // The script's exit code, or kStillRunning.
    int waitForEnd(std::chrono::milliseconds limit) {
        if (pid_ <= 0) {
            return exitCode_;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exitCode_;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return kStillRunning;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::string output() const {
        return hosttest::RunningHost::readText(outputFile());
    }

    // The value of a "NAME=value" line the script printed for the README's
    // road, without the quotes.
    std::string printed(const std::string& name) const {
        std::smatch match;
        const std::string text = output();
        if (!std::regex_search(text, match, std::regex("\n  " + name + "='?([^'\n]*)'?\n"))) {
            return {};
        }
        return match[1];
    }

    // A page's POST to the address the script printed.
    json post(const std::string& route, const json& body) const {
        const auto result = testsupport::runCommand(
            "curl -sS --max-time 60 --cacert " + shellQuoted(printed("CERT")) + " -H " +
            shellQuoted(std::string("Origin: ") + kOrigin) + " --data-binary " +
            shellQuoted(body.dump()) + " " + shellQuoted(printed("URL") + route) + " 2>&1");
        return json::parse(result.output, nullptr, false);
    }

    pid_t hostMaster() const {
        const std::string text = hosttest::RunningHost::readText(hostFolder() / "nginx.pid");
        const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
        return pid > 1 && hosttest::RunningHost::isHostProcess(pid) ? pid : 0;
    }

    fs::path hostFolder() const {
        return root_ / "Хост QUOLT";
    }
    static std::string script() {
        return fs::path(QUOLT_STAGE_SCRIPT).parent_path() / "run-host.sh";
    }
    fs::path root() const {
        return root_.path();
    }

    static constexpr int kStillRunning = -2;

private:
    fs::path outputFile() const {
        return root_ / "make-run.out";
    }

    testsupport::TemporaryFolder root_;
    testsupport::ScopedEnvironment home_;
    testsupport::ScopedEnvironment config_;
    testsupport::ScopedEnvironment data_;
    testsupport::ScopedEnvironment hostDir_;
    pid_t pid_ = -1;
    int exitCode_ = -1;
};

// Ctrl+C while the password dialog waits: the dialog closes, the page gets
// an error that says the service stops, and nothing of the host runs on.
TEST(MakeRunIntegration, CtrlCDuringAPasswordDialogClosesItAndAnswersThePage) {
    testsupport::XvfbDisplay xvfb;
    testsupport::ScopedEnvironment display("DISPLAY", xvfb.display());
    testsupport::ScopedEnvironment wayland("WAYLAND_DISPLAY", std::nullopt);
    testsupport::ScopedEnvironment accessibility("NO_AT_BRIDGE", "1");
    MakeRun run;
    testsupport::FixtureKeyStore store(run.root() / "keys");
    run.start();
    ASSERT_TRUE(run.waitForOutput("Stop with Ctrl+C", std::chrono::seconds(120))) << run.output();

    std::string session = run.post("/v1/session/open", {{"params", json::object()}})["sessionId"];
    const auto call = [&](const std::string& route, const json& params) {
        return run.post(route, {{"sessionId", session}, {"params", params}});
    };
    call("/v1/keystores/current/set",
         {{"type", 1}, {"id", encryptPath(store.storePath().string(), kOrigin)}});
    call("/v1/keys/current/set", {{"keyAlias", testsupport::FixtureKeyStore::kAlias}});
    auto signing = std::async(std::launch::async, [&] {
        return call("/v1/key/sign", {{"dataForSign", utils::toHex(testsupport::bytesOf("Hello"))}});
    });
    const std::string window = xvfb.waitWindow("QUOLT Signer");
    ASSERT_FALSE(window.empty()) << "no password dialog";

    run.interrupt();
    ASSERT_EQ(signing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const json reply = signing.get();
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    const std::string message = reply["error"].value("message", "");
    EXPECT_TRUE(message.find("the signing service is stopping") != std::string::npos ||
                message.find("служба подписи завершает работу") != std::string::npos)
        << reply.dump();
    EXPECT_TRUE(xvfb.waitWindowGone(window));
    EXPECT_EQ(run.waitForEnd(std::chrono::seconds(30)), 0) << run.output();
    EXPECT_NE(run.output().find("The host has stopped."), std::string::npos) << run.output();
    EXPECT_EQ(run.hostMaster(), 0);
}

// The helpers the README's road to a first signature has its reader paste,
// from "unset FAILED" to the line that defines field, as printed there.
std::string readmeRoadHelpers() {
    const fs::path readme = fs::path(MakeRun::script()).parent_path().parent_path() / "README.md";
    std::istringstream lines(hosttest::RunningHost::readText(readme));
    std::string helpers;
    for (std::string line; std::getline(lines, line);) {
        if (helpers.empty() && line != "    unset FAILED") {
            continue;
        }
        helpers += line.substr(std::min<size_t>(4, line.size())) + "\n";
        if (line.starts_with("    field() {")) {
            return helpers;
        }
    }
    return {};
}

// The road stops at its first failed step with the host's answer, and the
// steps after it send nothing; with the host gone, the first step says that
// nothing answered.
TEST(MakeRunIntegration, TheReadmeRoadStopsAtItsFirstFailedStep) {
    const std::string helpers = readmeRoadHelpers();
    ASSERT_FALSE(helpers.empty()) << "README.md has no road helpers from unset FAILED to field()";
    MakeRun run;
    run.start();
    ASSERT_TRUE(run.waitForOutput("Stop with Ctrl+C", std::chrono::seconds(120))) << run.output();
    const fs::path road = run.root() / "road.sh";
    const auto paste = [&](const std::string& steps) {
        testsupport::writeFile(
            road, testsupport::bytesOf("URL=" + shellQuoted(run.printed("URL")) + "\nCERT=" +
                                       shellQuoted(run.printed("CERT")) + "\n" + helpers + steps));
        return testsupport::runCommand("env -u LD_PRELOAD bash " + shellQuoted(road.string()) +
                                       " 2>&1")
            .output;
    };

    const std::string served = paste(
        "call /session/open '{\"params\":{}}' && S=$(field result) && echo \"session $S\"\n"
        "call /keys/list '{\"sessionId\":\"closed\",\"params\":{}}' && echo went on\n"
        "call /keys/list '{\"sessionId\":\"'$S'\",\"params\":{}}' && echo went on\n");
    EXPECT_TRUE(std::regex_search(served, std::regex("session [0-9A-F]{32}\n"))) << served;
    EXPECT_NE(served.find("/keys/list failed: {\"error\":{\"code\":101,"), std::string::npos)
        << served;
    EXPECT_NE(served.find("Not sent: /keys/list failed above."), std::string::npos) << served;
    EXPECT_EQ(served.find("went on"), std::string::npos) << served;

    run.interrupt();
    ASSERT_EQ(run.waitForEnd(std::chrono::seconds(30)), 0) << run.output();
    const std::string gone = paste(
        "call /session/open '{\"params\":{}}' && echo went on\n"
        "call /keys/list '{\"params\":{}}' && echo went on\n");
    EXPECT_NE(gone.find("/session/open failed: no answer"), std::string::npos) << gone;
    EXPECT_NE(gone.find("Not sent: /session/open failed above."), std::string::npos) << gone;
    EXPECT_EQ(gone.find("went on"), std::string::npos) << gone;
}

// A socket listening on a free four-digit port, held by this test.
class PortHolder {
public:
    PortHolder() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            port_ = hosttest::freeFourDigitPort();
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port_));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd_, 1) == 0) {
                return;
            }
            ::close(fd_);
        }
        throw std::runtime_error("no port to hold");
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    ~PortHolder() { ::close(fd_); }

    int port() const { return port_; }

private:
    int port_ = 0;
    int fd_ = -1;
};

// The folder's port is held by another program: found before the start, or
// (with an "ss" that sees nothing) only when nginx cannot bind it. Either
// way the script names the port, serves on another and prints only that
// one.
TEST(MakeRunIntegration, ATakenPortIsNamedAndAnotherServes) {
    struct Case {
        const char* name;
        bool blindSs;
        std::string holderText;
    };
    const Case cases[] = {
        {"seen before the start", false, "(process " + std::to_string(::getpid()) + ")"},
        {"taken while the host starts", true, "while the host started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortHolder holder;
        MakeRun run;
        const fs::path conf = run.hostFolder() / "conf" / "nginx.conf";
        fs::create_directories(conf.parent_path());
        testsupport::writeFile(
            conf, testsupport::bytesOf("    listen 127.0.0.1:" + std::to_string(holder.port()) +
                                       " ssl;\n"));
        std::string pathPrefix;
        if (c.blindSs) {
            pathPrefix = (run.root() / "blind").string();
            fs::create_directories(pathPrefix);
            testsupport::writeFile(pathPrefix + "/ss", testsupport::bytesOf("#!/bin/sh\nexit 0\n"));
            fs::permissions(pathPrefix + "/ss", fs::perms::owner_all);
        }
        run.start(pathPrefix);
        ASSERT_TRUE(run.waitForOutput("Stop with Ctrl+C", std::chrono::seconds(120)))
            << run.output();
        const std::string output = run.output();
        const std::string taken = "Port " + std::to_string(holder.port()) + " ";
        ASSERT_NE(output.find(taken), std::string::npos) << output;
        EXPECT_NE(output.find(c.holderText), std::string::npos) << output;
        EXPECT_EQ(output.find("127.0.0.1:" + std::to_string(holder.port())), std::string::npos)
            << output;
        EXPECT_EQ(output.find("[emerg]"), std::string::npos) << output;
        const json opened = run.post("/v1/session/open", {{"params", json::object()}});
        EXPECT_TRUE(opened.contains("sessionId")) << opened.dump() << "\n" << output;
        // What a second make run asks before it builds.
        const auto second = testsupport::runCommand("bash " + shellQuoted(MakeRun::script()) +
                                                    " --check " QUOLT_BUILD_DIR " 2>&1");
        EXPECT_EQ(second.exitCode, 1);
        EXPECT_NE(second.output.find("already runs"), std::string::npos) << second.output;
        run.interrupt();
        EXPECT_EQ(run.waitForEnd(std::chrono::seconds(30)), 0) << run.output();
    }
}

}  // namespace
