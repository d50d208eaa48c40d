#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "panel/host/nginx_config_edit.h"
#include "panel/widgets/host_controller.h"

class DesktopServices;
class SignerLibrary;

// Starting or stopping the host failed: kind 0 start, 1 stop.
class ServerError : public std::exception {
public:
    explicit ServerError(uint8_t kind);
    uint8_t kind() const { return kind_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    uint8_t kind_;
    std::string message_;
};

// How long the controller waits for a started host to run and a stopped one
// to end, and the pause inside each look.
struct HostWaitLimits {
    std::chrono::seconds start{30};
    std::chrono::seconds stop{5};
    std::chrono::milliseconds tryPause{500};
};

// The control panel's controller of the host program in the host folder. It
// has no channel of its own to the host: it starts the program (to run, or
// with "-s quit" to stop), reads "nginx.pid", the process list and the TCP
// table, and writes what it does into the host's error log.
//
// Start, stop and the log-level restart hold one mutex, so the automatic
// restart and a host command never launch at once; while one runs the status
// reports the host as not running without looking.
class QuoltSignerHost : public HostController {
public:
    using LibraryAccess = std::function<std::shared_ptr<SignerLibrary>()>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    using Limits = HostWaitLimits;

    QuoltSignerHost(std::shared_ptr<DesktopServices> desktop, LibraryAccess library,
                    Clock clock = std::chrono::system_clock::now, Limits limits = {},
                    PortAutoselection::Snapshot tcpSnapshot = detector::tcpConnections);
    QuoltSignerHost(const QuoltSignerHost&) = delete;
    QuoltSignerHost& operator=(const QuoltSignerHost&) = delete;
    ~QuoltSignerHost() override;

    // The process-wide controller; its creation starts the host, keeps the
    // uninstall entry's version and checks the server certificate.
    static std::shared_ptr<QuoltSignerHost> instance(std::shared_ptr<DesktopServices> desktop);

    // Attaches to the recorded host when it runs, else launches one.
    void start(bool showErrors) override;
    void stop();
    // Runs the host program (quit: with " -s quit") and waits for the
    // outcome; errors are logged and, with showErrors, shown.
    void launch(bool quit, bool showErrors);
    // Learns address and port from the TCP socket of the master's worker;
    // detector::ConnectionNotFound when it has none.
    void attach(uint32_t masterPid);

    HostStatus status() override;
    int32_t startAttempts() override { return startAttempts_.load(); }
    bool pollRestart() override;
    bool isHostRunning() override;
    std::shared_ptr<Command> createCommand(int32_t id) override;

    // The host's answer to "v1/sessions/info": the sessions that pages hold;
    // null when the host does not answer or refuses.
    nlohmann::json sessionsInfo();
    // Offers a newer version from the maker's update server and hands it to
    // the host, once per panel start; failures are logged or shown.
    void checkForUpdate();

    // Host commands 9, 15 and 16.
    void changeLogLevel();
    void openLocalServerPage();
    void clearSavedPasswords();

    // The newest "…crash_host….log" of the host's "logs" was stamped at most
    // 3 seconds before now.
    bool isRecentHostCrash();
    // Asks whether to restart after a crash; No ends the automatic starts.
    bool askRestartAfterCrash();
    // Ends host processes of the user other than the recorded master and its
    // first worker.
    void killStrayHosts();

private:
    // The pid of "nginx.pid" when that process is a host program of this
    // user; 0 otherwise.
    uint32_t recordedHostPid();
    void setAddress(std::string address, std::string port);

    std::shared_ptr<DesktopServices> desktop_;
    LibraryAccess library_;
    Clock clock_;
    Limits limits_;
    PortAutoselection autoselection_;

    std::mutex launchMutex_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> wasRunning_{false};
    std::atomic<int32_t> startAttempts_{0};
    std::mutex addressMutex_;
    std::string address_;
    std::string port_;
    std::mutex promptMutex_;
    std::future<bool> pendingPrompt_;
};

// "01d. : 02h. : 03m. : 04s." in the catalogue's language; empty for 0.
std::string uptimeText(uint64_t seconds);
