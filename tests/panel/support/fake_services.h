#pragma once

// Stand-ins for the host controller, the signing-library bridge and the
// diagnostics subsystem, for tests: they answer what the test sets and count
// what they are asked.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "panel/diagnostics/diagnostics.h"
#include "panel/widgets/host_controller.h"

class FakeHostController : public HostController {
public:
    HostStatus status() override;
    int32_t startAttempts() override { return attempts.load(); }
    bool pollRestart() override;
    void start(bool showErrors) override;
    bool isHostRunning() override;
    // Host commands that record their number when run.
    std::shared_ptr<Command> createCommand(int32_t id) override;

    // Waits until start has been called count times; false after the
    // time-out.
    bool waitForStarts(int count);

    std::atomic<bool> running{false};
    std::atomic<int32_t> attempts{0};
    std::atomic<bool> restartAllowed{false};
    std::atomic<bool> startThrows{false};
    std::atomic<int> statusCalls{0};
    std::atomic<int> pollCalls{0};
    std::atomic<int> runningQuestions{0};
    std::string uptime = "01d. : 02h. : 03m. : 04s.";
    std::string port = "5043";
    std::vector<int32_t> executedCommands;

private:
    std::mutex mutex_;
    std::condition_variable started_;
    int starts_ = 0;
};

class FakeSignerLibrary : public SignerLibraryBridge {
public:
    std::string libraryVersion() override { return version; }
    std::string clientIdText() override { return clientId; }
    void clearCache() override { ++cacheClears; }

    std::string version = "8.24.2";
    std::string clientId = "0123-4567";
    std::atomic<int> cacheClears{0};
};

class FakeDiagnostics : public Diagnostics {
public:
    std::string buildReport(bool) override;
    std::string informationText() override;
    std::vector<std::string> supportRecipients() override { return recipients; }

    bool reportFails = false;
    bool informationFails = false;
    std::string body;
    std::vector<std::string> recipients{"support@example.com"};
};
